/*
 * Exercises the thread facility through its public calls and a few detail seams. Bodies report
 * back by writing to locals captured by reference, and the tests read those locals once join() has
 * returned, which orders the accesses without a lock. Where failures are expected, ScopedHooks and
 * then ScopedCapture are set up before the thread starts, so its reports land in the capture. The
 * spawn fault stays in place until it is replaced, so the test that sets it also removes it. The
 * last two tests start no thread and check the parsing of decimal settings from tables.
 */
#include "runner/platform/thread.hpp"

#include <gtest/gtest.h>

#include "runner/platform/test_support.hpp"

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runner/capture.hpp"
#include "runner/capture_testing.hpp"

namespace runner {
namespace {

using testing_support::ScopedCapture;
using testing_support::ScopedHooks;



// Holds only while the test bodies run on the process's main thread.
TEST(Thread, TheMainThreadIsMainNumberOne) {
    EXPECT_EQ(current_thread_name(), "main");
    EXPECT_EQ(current_thread_number(), 1U);
}

TEST(Thread, ANamedThreadKnowsItsFullNameAndTheOsKeepsFifteenBytes) {
    struct Seen {
        std::string name;
        std::string os_name;
        std::uint64_t number = 0;
    };
    const std::vector<std::string> names = {"short", "exactly_15_byte", "a_name_well_over_the_os_limit"};
    // Sized before any thread starts, so each body assigns to its own element and the vector never
    // reallocates under it.
    std::vector<Seen> seen(names.size());
    std::vector<std::uint64_t> handle_numbers;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Thread t = spawn_thread(names[i], [&seen, i] {
            seen[i] = {std::string(current_thread_name()), test_support::os_thread_name(), current_thread_number()};
        });
        // Read while the thread may still be running: the number is given at creation, so the
        // handle has it without waiting for the body.
        handle_numbers.push_back(t.number());
        EXPECT_FALSE(t.join());
    }
    std::set<std::uint64_t> numbers;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(seen[i].name, names[i]);
        // With a limit of 15, the third name comes back as "a_name_well_ove"; substr leaves the
        // names that fit whole.
        EXPECT_EQ(seen[i].os_name, names[i].substr(0, test_support::kOsThreadNameLimit));
        EXPECT_EQ(seen[i].number, handle_numbers[i]);
        EXPECT_GT(seen[i].number, 1U);
        numbers.insert(seen[i].number);
    }
    EXPECT_EQ(numbers.size(), names.size()) << "every thread has a number of its own";
}

TEST(Thread, AnUnnamedThreadIsUnnamed) {
    std::string name;
    spawn_thread([&name] { name = current_thread_name(); }).join();
    EXPECT_EQ(name, "<unnamed>");
}

TEST(Thread, RunsWithTheFacilitysStackSize) {
    std::size_t stack = 0;
    spawn_thread([&stack] { stack = test_support::current_stack_size(); }).join();
    EXPECT_GE(stack, default_stack_size());
    // The 64 KiB of slack leaves room for the system's rounding. With the 2 MiB default, sizes
    // from 2097152 up to 2162687 pass, while an 8 MiB stack fails.
    EXPECT_LT(stack, default_stack_size() + 64 * 1024) << "not some other default";
}

// One way for a thread to end, and what join() must then return. The label becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct Ending {
    const char* label;
    std::function<void()> body;
    bool failed;
};

class ThreadEnding : public testing::TestWithParam<Ending> {};

TEST_P(ThreadEnding, JoinTellsWhetherTheThreadEndedByAFailure) {
    // The hooks must be installed when the thread starts, since only then does it begin with the
    // caller's capture.
    const ScopedHooks hooks;
    const ScopedCapture capture;  // keeps the failure reports off the console
    EXPECT_EQ(spawn_thread(GetParam().body).join(), GetParam().failed);
}

// In both exit-callback rows the body itself returns normally, so the result of join() depends on
// the callback alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadEnding,
    testing::Values(Ending{"returns", [] {}, false}, Ending{"check_fails", [] { fail("no"); }, true},
                    Ending{"throws_std", [] { throw std::runtime_error("no"); }, true},
                    Ending{"exit_callback_throws", [] { at_thread_exit([] { throw std::runtime_error("late"); }); }, true},
                    Ending{"exit_callback_returns", [] { at_thread_exit([] {}); }, false}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Thread, ExitCallbacksRunAfterTheBodyLastRegisteredFirst) {
    std::vector<std::string> order;
    spawn_thread([&order] {
        at_thread_exit([&order] { order.push_back("first registered"); });
        at_thread_exit([&order] {
            order.push_back("second registered");
            // Registered while the callbacks are already running, this one is now the newest of
            // those left, so it goes ahead of "first registered".
            at_thread_exit([&order] { order.push_back("registered while exiting"); });
        });
        order.push_back("body");
    }).join();
    EXPECT_EQ(order, (std::vector<std::string>{"body", "second registered", "registered while exiting",
                                                "first registered"}));
}

TEST(Thread, ExitCallbacksStillRunAfterAFailedBodyAndEveryFailureIsReported) {
    const ScopedHooks hooks;
    const ScopedCapture capture;
    bool ran = false;
    const bool failed = spawn_thread([&ran] {
                            at_thread_exit([&ran] { ran = true; });
                            // Registered last, so it runs first; its exception must not keep the
                            // callback that sets `ran` from running.
                            at_thread_exit([] { throw std::runtime_error("exit step"); });
                            fail("body step");
                        }).join();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(ran);
    const std::string text = capture.text();
    // The body's report must come before the callback's. The newlines around each message make it
    // match a whole line.
    EXPECT_LT(text.find("\nbody step\n"), text.find("\nexit step\n")) << text;
}

TEST(Thread, RunAsThreadRunsOnlyTheCallbacksItsBodyRegistered) {
    int outer = 0;
    int inner = 0;
    // The callback refers to a local of this test, so it must never run after the test returns;
    // the main thread drops its callbacks unrun.
    at_thread_exit([&outer] { ++outer; });  // belongs to this (main) thread
    // Runs on the calling thread, so both callbacks are registered by the same thread and the run
    // has to tell its own from the one already waiting.
    const bool failed = detail::run_as_thread([&inner] { at_thread_exit([&inner] { ++inner; }); },
                                              SourceLocation::current());
    EXPECT_FALSE(failed);
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(outer, 0);
    // Let the outer one go as it came, on a body of its own.
    EXPECT_FALSE(detail::run_as_thread([] {}, SourceLocation::current()));
    EXPECT_EQ(outer, 0);
}

TEST(Thread, ARefusedThreadIsAnErrorNumberOrAnException) {
    // Consulted for every creation, so both calls below are refused without the system having to
    // run short of resources.
    detail::set_spawn_fault([] { return EAGAIN; });
    auto result = detail::try_spawn_thread("refused", false, [] {});
    try {
        spawn_thread([] {});
        ADD_FAILURE() << "spawn_thread should throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
    }
    // Removed ahead of the assertions: a failing ASSERT_TRUE leaves the test at once, and a fault
    // left behind would refuse the threads of later tests.
    detail::set_spawn_fault({});
    ASSERT_TRUE(std::holds_alternative<int>(result));
    EXPECT_EQ(std::get<int>(result), EAGAIN);
    EXPECT_FALSE(spawn_thread([] {}).join()) << "creation works again without the fault";
}

TEST(Thread, JoiningTwiceIsAnError) {
    Thread t = spawn_thread([] {});
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.join());
    EXPECT_FALSE(t.joinable());
    EXPECT_THROW(t.join(), std::logic_error);
    Thread moved = spawn_thread([] {});
    // The move hands over the duty to join: the source stops being joinable and the target waits
    // for the thread.
    Thread target = std::move(moved);
    EXPECT_FALSE(moved.joinable());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_FALSE(target.join());
}

TEST(DecimalSetting, ParsesOptionalPlusAndDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // The two twenty-digit rows sit on either side of the limit: 2^64 - 1 is accepted, and one
    // more gives no value instead of wrapping to 0.
    const Case cases[] = {
        {"0", 0},         {"42", 42},           {"+42", 42},         {"007", 7},
        {"18446744073709551615", UINT64_MAX},   {"18446744073709551616", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::parse_unsigned_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(DecimalSetting, MinStackTakesANumberAndKeepsTwoMebibytesOtherwise) {
    constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;
    struct Case {
        const char* value;
        std::size_t size;
    };
    // A null value stands for an unset variable. "+65536" is taken as given although it is below
    // the default, while malformed text falls back to 2 MiB.
    const Case cases[] = {{nullptr, kTwoMiB},   {"4194304", 4194304}, {"+65536", 65536},
                          {"", kTwoMiB},        {"lots", kTwoMiB},    {"-65536", kTwoMiB},
                          {"65536 ", kTwoMiB}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::stack_size_from_setting(c.value), c.size) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace runner
