/*
 * Drives the run loop with small synthetic test functions and checks the events it reports, then
 * checks the seed and thread-count helpers directly. make_test builds a descriptor and run_tests
 * records the events, calling an optional hook after each one; a hook often opens a gate that a
 * blocked test is waiting on, so order is forced by events and not by timing. The synthetic
 * functions capture nothing and so reach the checks through the one shared() object, which the
 * fixture resets before each test. The notice interval, the spawn fault and the environment are
 * process-wide too, so a test that changes them must put them back before the next one runs.
 */
#include "runner/run_loop.hpp"

#include <gtest/gtest.h>

#include "runner/platform/test_support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace runner {
namespace {

using namespace std::chrono_literals;

// Waits in the synthetic tests are bounded by this safety limit, so that a
// broken loop fails the test instead of hanging it; nothing relies on it.
constexpr auto kSafetyLimit = 60s;
// Counts the waits in Gate and Counter that ran into the limit. Such a wait returns normally, so
// this count is what turns it into a failure, in the fixture's TearDown. WaveBarrier does not use
// it and keeps its own broken flag.
std::atomic<int> g_gave_up{0};

// A one-shot signal between threads.
class Gate {
public:
    // The flag changes under the mutex, so a waiter cannot miss the signal between testing open_
    // and going to sleep. The notification comes after the unlock, so that woken threads find the
    // mutex free. The gate stays open until reset, and opening it twice does no harm.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Returns at once if the gate is already open, so open and wait may come in either order. The
    // predicate also absorbs spurious wake-ups.
    void wait() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kSafetyLimit, [this] { return open_; })) ++g_gave_up;
    }
    // Closes the gate again without waking anyone. Call it only between runs: a synthetic test
    // still on its way to wait() would otherwise block on the closed gate.
    void reset() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A count that can be waited for.
class Counter {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++value_;
        }
        changed_.notify_all();
    }
    // Compares with >= because several add() calls may land before the waiter wakes: waiting for 3
    // also succeeds when the count is already 4.
    void wait_until_at_least(int target) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kSafetyLimit, [&] { return value_ >= target; })) ++g_gave_up;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        value_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

// Lets `size` tests through together, wave after wave. A wave that never
// fills (fewer tests running at once than expected) gives up at the safety
// limit and marks the barrier broken.
class WaveBarrier {
public:
    // Shared::reset leaves the barrier alone, so a test that uses it must call this with its own
    // size before the run starts, while nobody waits.
    void reset(int size) {
        std::lock_guard lock(mutex_);
        size_ = size;
        arrived_ = 0;
        wave_ = 0;
        broken_ = false;
    }
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        // The waiter remembers its wave number, because arrived_ goes back to 0 and may be
        // counting the next wave by the time it wakes. With size 2, the first arrival sees wave 0,
        // makes arrived_ 1 and sleeps; the second makes it 2, sets arrived_ to 0 and wave_ to 1,
        // and both go on.
        const int wave = wave_;
        if (++arrived_ == size_) {
            arrived_ = 0;
            ++wave_;
            changed_.notify_all();
            return;
        }
        // The flag stays set until the next reset, so a single unfilled wave is still visible
        // after the whole run.
        if (!changed_.wait_for(lock, kSafetyLimit, [&] { return wave_ != wave; })) broken_ = true;
    }
    bool broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int size_ = 1;
    int arrived_ = 0;
    int wave_ = 0;
    bool broken_ = false;
};

// What a test body sees of its own thread. The OS name is kept apart from the full name, which is
// the map key, because the platform may cut it short.
struct ThreadSeen {
    std::string os_name;
    std::thread::id handle{};
    std::uint64_t number = 0;
};

// State the synthetic test functions share with the tests that run them.
struct Shared {
    // Raised once by each call of passes() and fails(), and by no other synthetic function. The
    // checks use it to prove that a test did not run.
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    WaveBarrier barrier;
    Gate release;
    // Opened by a run's event hook, not by another test body, so it shows that the loop has
    // already reported the other result.
    Gate other_reported;
    Counter exited;
    // Guards threads only. The counters are atomic, and the gates, the counter and the barrier
    // lock themselves.
    std::mutex mutex;
    std::map<std::string, ThreadSeen> threads;  // by full thread name
    // This and the thread number are written by fails() without the mutex. A run should therefore
    // hold at most one test that uses fails(), and the values are read only after its result has
    // been recorded.
    SourceLocation fail_where;
    std::uint64_t fail_thread_number = 0;

    // Must run while no synthetic test is active, since a late one would change the fresh state.
    // The barrier is left out because it needs a size, and the failure position because fails()
    // overwrites it before it is read.
    void reset() {
        calls = 0;
        running = 0;
        max_running = 0;
        release.reset();
        other_reported.reset();
        exited.reset();
        std::lock_guard lock(mutex);
        threads.clear();
    }
};

// The initialisation of a local static is thread-safe, so the first call may come from any thread.
Shared& shared() {
    static auto* instance = new Shared;  // outlives detached test threads
    return *instance;
}

// The key is the name the runner gives the thread, not the test's name. Tests that run on the
// loop's own thread would all write the entry "main", and the last one would win.
void record_thread() {
    const std::string os_name = test_support::os_thread_name();
    std::lock_guard lock(shared().mutex);
    shared().threads[std::string(current_thread_name())] = {os_name, std::this_thread::get_id(),
                                                           current_thread_number()};
}

void passes() { ++shared().calls; }
void fails() {
    ++shared().calls;
    // The position is taken once and handed to both the shared state and fail(), so the check can
    // expect exactly this line and column in the report. It is stored first, because fail() ends
    // the test.
    const SourceLocation where = SourceLocation::current();
    shared().fail_where = where;
    shared().fail_thread_number = current_thread_number();
    fail("expected failure", where);
}
// Unlike fail(), a plain throw brings no source position with it, so the report has to use the one
// in the descriptor.
void throws_std() { throw std::runtime_error("plain error"); }
void throws_int() { throw 42; }
void records_thread() {
    record_thread();
    std::this_thread::sleep_for(5ms);  // outlasts a shortened notice interval
}
void prints() {
    print("out line\n");
    eprint("err line\n");
}
// The join fixes the order: the child's line must land between the two parent lines, so the
// captured text can be compared as a whole.
void prints_from_child() {
    print("parent\n");
    spawn_thread([] { print("child\n"); }).join();
    print("parent again\n");
}
// The body itself returns normally, so the test first counts as passed and only the exit step then
// throws.
void fails_on_exit() {
    at_thread_exit([] { throw std::runtime_error("exit step failed"); });
}
// Fails twice, in the body and in the exit step, to show which of the two decides the outcome.
void fails_and_fails_on_exit() {
    at_thread_exit([] { throw std::runtime_error("exit step failed"); });
    fail("body failed");
}
void waves() {
    Shared& s = shared();
    const int now = ++s.running;
    int seen = s.max_running.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // another thread has stored something as large: with now = 2 and seen = 1 it tries to store 2,
    // but if 3 got there first, seen becomes 3 and nothing is written.
    while (now > seen && !s.max_running.compare_exchange_weak(seen, now)) {
    }
    // Waiting here before the decrement keeps the whole wave counted as running at once, so
    // max_running reaches the wave size however the threads are scheduled.
    s.barrier.arrive_and_wait();
    --s.running;
}
void blocks_until_released() {
    // Registered before the wait, so that even a test the run has abandoned is counted when its
    // thread ends.
    at_thread_exit([] { shared().exited.add(); });  // runs after the completion is sent
    shared().release.wait();
}
void waits_for_other_result() { shared().other_reported.wait(); }
// The pause after the release leaves time for a second, unwanted notice to show up before the test
// ends.
void waits_for_release_then_lingers() {
    shared().release.wait();
    std::this_thread::sleep_for(60ms);  // several shortened notice intervals
}

// Every synthetic test gets the same made-up position, 10:6, which OtherExceptions expects to find
// in its reports. The kind is Integration, so the integration time limits are the ones that apply.
// fn may be null if the caller sets run before the test is executed.
TestDescriptor make_test(std::string name, TestFn fn, bool ignore = false) {
    TestDescriptor d;
    d.name = std::move(name);
    d.ignore = ignore;
    d.source_path = "runner/run_loop_test.cpp";
    d.start_line = 10;
    d.end_line = 10;
    d.start_col = 6;
    d.end_col = 6 + d.name.size();
    d.kind = TestKind::Integration;
    d.run = fn;
    return d;
}

// Leaves the other settings at their defaults. A default RunConfig, without this call, makes the
// loop work out the slot count itself.
RunConfig slots(std::uint64_t n) {
    RunConfig config;
    config.test_threads = n;
    return config;
}

// One line per event, for comparing whole sequences.
std::string describe(const RunEvent& event) {
    // std::visit needs an overload for each kind of event, so a new kind does not compile until it
    // has a line here.
    struct Visitor {
        std::string operator()(const event::FilteredOut& e) const { return "filtered " + std::to_string(e.count); }
        // Only the presence of a seed is shown, not its value, which keeps the line comparable
        // when the seed comes from the clock.
        std::string operator()(const event::RunStart& e) const {
            return "run " + std::to_string(e.test_count) + (e.shuffle_seed ? " seeded" : "");
        }
        std::string operator()(const event::TestStart& e) const { return "start " + e.desc.name; }
        std::string operator()(const event::TestTimeout& e) const { return "timeout " + e.desc.name; }
        std::string operator()(const event::TestResult& e) const {
            // Indexed by the numeric value of the outcome kind, so the words must stand in the
            // order in which the enum declares its kinds. A new kind needs its word at the
            // matching place.
            static const char* const kWords[] = {"ok", "failed", "failed-with-message", "ignored", "time-limit"};
            return "result " + e.completion.desc.name + " " + kWords[static_cast<int>(e.completion.outcome.kind)];
        }
    };
    return std::visit(Visitor{}, event);
}

struct Recorded {
    IoStatus status;
    std::vector<RunEvent> events;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const RunEvent& e : events) out.push_back(describe(e));
        return out;
    }
    // Returns a reference into events, so the Recorded object must outlive it. A missing result
    // throws, which ends the calling test with a failure that names the test, instead of reading
    // something that is not there.
    const TestCompletion& result(const std::string& name) const {
        for (const RunEvent& e : events) {
            if (const auto* r = std::get_if<event::TestResult>(&e); r && r->completion.desc.name == name) {
                return r->completion;
            }
        }
        throw std::logic_error("no result for " + name);
    }
    // A missing line yields the number of lines, which is larger than any real index. An EXPECT_LT
    // therefore fails if its left line is missing but passes if only the right one is; where that
    // can happen, check the right one with count_of or result as well.
    std::size_t index_of(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
    }
    std::size_t count_of(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
};

// The callback accepts each event, so a test that needs a failing callback calls execute_run
// directly. It appends without a lock and so relies on the loop making one call at a time.
Recorded run_tests(const RunConfig& config, const std::vector<TestDescriptor>& entries,
                   const std::function<void(const RunEvent&)>& also = {}) {
    Recorded recorded;
    recorded.status = execute_run(config, entries, [&](const RunEvent& e) -> IoStatus {
        // Recorded before the hook runs, so whatever the hook releases can only cause later
        // entries.
        recorded.events.push_back(e);
        if (also) also(e);
        return {};
    });
    return recorded;
}

// Shortens the long-running notice for one test.
class NoticeInterval {
public:
    // The old interval is read in the initialiser list, before the body replaces it.
    explicit NoticeInterval(std::chrono::nanoseconds interval) : previous_(detail::notice_interval()) {
        detail::set_notice_interval(interval);
    }
    // Restoring in the destructor also covers an ASSERT that returns from the test early.
    ~NoticeInterval() { detail::set_notice_interval(previous_); }

private:
    std::chrono::nanoseconds previous_;
};

// Replaces thread creation for one test; counts the attempts.
class SpawnFault {
public:
    // The hook keeps a pointer to this object, so the object must stay in place until the
    // destructor removes the hook. The hook's return value is an errno code that refuses the
    // thread, or 0 to let it be created.
    explicit SpawnFault(int error) {
        detail::set_spawn_fault([this, error] {
            ++attempts;
            return error;
        });
    }
    // Clears the hook and does not bring back an earlier one, so two faults must not overlap.
    ~SpawnFault() { detail::set_spawn_fault({}); }
    std::atomic<int> attempts{0};
};

// Keeps the capture hooks installed for one scope, so that they are removed even if an ASSERT
// leaves the test early.
class CaptureHooks {
public:
    CaptureHooks() { install_capture_hooks(); }
    ~CaptureHooks() { remove_capture_hooks(); }
};

// Gives each test fresh shared state and fails it if any synthetic test ran into the safety limit,
// which would otherwise only look like a slow run.
class RunLoopTest : public testing::Test {
protected:
    void SetUp() override {
        shared().reset();
        g_gave_up = 0;
    }
    void TearDown() override { EXPECT_EQ(g_gave_up.load(), 0) << "a synthetic test waited in vain"; }
};

// --- event sequence ------------------------------------------------------

class EventOrder : public RunLoopTest, public testing::WithParamInterface<std::uint64_t> {};

TEST_P(EventOrder, FilteredOutAndRunStartLeadAndEveryTestStartsBeforeItsOneResult) {
    RunConfig config = slots(GetParam());
    // Matches c_skipped alone, so one of the four entries is filtered out and three are run.
    config.skip = {"skipped"};
    const std::vector<TestDescriptor> entries = {make_test("a_passes", &passes), make_test("b_fails", &fails),
                                                 make_test("c_skipped", &passes), make_test("d_passes", &passes)};
    const Recorded run = run_tests(config, entries);
    ASSERT_TRUE(run.status.ok());
    const auto lines = run.lines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "filtered 1");
    EXPECT_EQ(lines[1], "run 3");
    std::size_t results = 0;
    for (const auto& e : run.events) results += std::holds_alternative<event::TestResult>(e) ? 1 : 0;
    EXPECT_EQ(results, 3U) << "as many results as the run announced";
    // A filtered-out test uses up no id: d_passes stands fourth in the list but gets id 2.
    const std::map<std::string, std::size_t> ids = {{"a_passes", 0}, {"b_fails", 1}, {"d_passes", 2}};
    for (const auto& [name, id] : ids) {
        EXPECT_EQ(run.count_of("start " + name), 1U) << name;
        EXPECT_LT(run.index_of("start " + name), run.index_of("result " + name + (name == "b_fails" ? " failed" : " ok")));
        EXPECT_EQ(run.result(name).test_id, id) << "ids follow the selection order";
    }
    EXPECT_EQ(run.count_of("start c_skipped"), 0U);
    // One call each for a_passes, b_fails and d_passes; had the skipped test run as well, this
    // would be 4.
    EXPECT_EQ(shared().calls.load(), 3);
}

// One slot runs the tests in turn, two are fewer than the three selected tests, and eight are more
// than there is work for.
INSTANTIATE_TEST_SUITE_P(Slots, EventOrder, testing::Values(1U, 2U, 8U));

TEST_F(RunLoopTest, FilterMatchingNothingRunsNothingAndSucceeds) {
    RunConfig config = slots(2);
    config.filters = {"nothing_has_this"};
    const Recorded run = run_tests(config, {make_test("a", &passes), make_test("b", &fails)});
    ASSERT_TRUE(run.status.ok());
    // Both leading events still come when nothing is selected, and the run counts as a success.
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"filtered 2", "run 0"}));
}

// One row per event at which the callback fails. The fourth event has a neutral label because its
// kind depends on the slots: with one it is the first result, with three the second start.
struct StopAt {
    const char* label;
    std::size_t failing_event;  // index of the event whose callback fails
};

class CallbackError : public RunLoopTest, public testing::WithParamInterface<StopAt> {};

TEST_P(CallbackError, EndsTheRunAtOnceAndIsReturned) {
    const std::vector<TestDescriptor> entries = {make_test("a", &passes), make_test("b", &passes),
                                                 make_test("c", &passes)};
    for (const std::uint64_t n : {1U, 3U}) {
        std::vector<std::string> seen;
        const IoStatus status = execute_run(slots(n), entries, [&](const RunEvent& e) -> IoStatus {
            seen.push_back(describe(e));
            // The event has just been added, so index 2 is reached when seen holds 3 entries. Any
            // further event would raise the size above that and fail the check below.
            if (seen.size() == GetParam().failing_event + 1) return IoError::invalid_data("sink closed");
            return {};
        });
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, "sink closed");
        EXPECT_EQ(seen.size(), GetParam().failing_event + 1) << "no event after the failing one, slots " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackError,
                         testing::Values(StopAt{"filtered_out", 0}, StopAt{"run_start", 1},
                                         StopAt{"first_test_start", 2}, StopAt{"fourth_event", 3}),
                         [](const auto& row) { return std::string(row.param.label); });

// --- threads and slots -------------------------------------------------------

TEST_F(RunLoopTest, OneSlotRunsInOrderEachTestOnItsOwnNamedThreadWithoutNotices) {
    const NoticeInterval interval(1ms);  // every test outlasts it
    const std::string long_name = "a_test_name_longer_than_fifteen_bytes";
    const Recorded run = run_tests(slots(1), {make_test(long_name, &records_thread), make_test("b", &records_thread),
                                              make_test("c", &records_thread)});
    ASSERT_TRUE(run.status.ok());
    // The exact sequence does the work of several checks: each result comes before the next start,
    // and no timeout line appears although the bodies sleep for 5 ms against an interval of 1 ms.
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"filtered 0", "run 3", "start " + long_name,
                                                     "result " + long_name + " ok", "start b", "result b ok",
                                                     "start c", "result c ok"}));
    std::lock_guard lock(shared().mutex);
    ASSERT_EQ(shared().threads.size(), 3U) << "the full test name is the thread's name";
    // The OS may hold only the beginning of the name, while the map key above proves that the
    // runner kept all of it.
    EXPECT_EQ(shared().threads.at(long_name).os_name, long_name.substr(0, test_support::kOsThreadNameLimit));
    EXPECT_EQ(shared().threads.at("b").os_name, "b");
    for (const auto& [name, seen] : shared().threads) {
        EXPECT_NE(seen.handle, std::this_thread::get_id()) << name;
        EXPECT_GT(seen.number, 1U) << name;
    }
}

class SlotLimit : public RunLoopTest, public testing::WithParamInterface<int> {};

TEST_P(SlotLimit, RunsExactlyAsManyTestsAtOnceAsThereAreSlots) {
    const int slot_count = GetParam();
    shared().barrier.reset(slot_count);  // tests pass in waves of exactly slot_count
    std::vector<TestDescriptor> entries;
    // Three full waves. The number must be a multiple of slot_count, since a last, partly filled
    // wave would wait until the safety limit.
    for (int i = 0; i < 3 * slot_count; ++i) entries.push_back(make_test("wave_" + std::to_string(i), &waves));
    int open = 0;
    int most_open = 0;
    const Recorded run = run_tests(slots(static_cast<std::uint64_t>(slot_count)), entries, [&](const RunEvent& e) {
        // Counts the open tests as the events tell it, next to max_running, which counts them from
        // inside the bodies. The increment happens before the comparison, so the test just started
        // is included.
        if (std::holds_alternative<event::TestStart>(e)) most_open = std::max(most_open, ++open);
        if (std::holds_alternative<event::TestResult>(e)) --open;
    });
    ASSERT_TRUE(run.status.ok());
    // The two checks cover opposite errors: too few tests at once leave a wave unfilled, and too
    // many push max_running above the slot count.
    EXPECT_FALSE(shared().barrier.broken()) << "a wave never filled: fewer tests ran at once than slots";
    EXPECT_EQ(shared().max_running.load(), slot_count);
    EXPECT_EQ(most_open, slot_count);
    for (const auto& e : entries) EXPECT_EQ(run.result(e.name).outcome, TestOutcome::ok());
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotLimit, testing::Values(2, 3));

TEST_F(RunLoopTest, WithoutAConfiguredCountTheSlotsComeFromTestThreads) {
    // The lambda limits the changed environment to the run itself, so it ends before an assertion
    // can leave the test. The variable has to be set before run_tests, because the default
    // RunConfig has no count of its own.
    const Recorded run = [] {
        const runner::test_support::SavedEnvironment saved{"TEST_THREADS"};
        runner::test_support::set_env("TEST_THREADS", "3");
        shared().barrier.reset(3);
        std::vector<TestDescriptor> entries;
        for (int i = 0; i < 6; ++i) entries.push_back(make_test("wave_" + std::to_string(i), &waves));
        return run_tests(RunConfig{}, entries);
    }();
    ASSERT_TRUE(run.status.ok());
    EXPECT_FALSE(shared().barrier.broken());
    EXPECT_EQ(shared().max_running.load(), 3);
}

TEST_F(RunLoopTest, ConcurrentResultsComeInCompletionOrder) {
    const Recorded run = run_tests(slots(2), {make_test("first_started", &waits_for_other_result),
                                              make_test("second_started", &passes)},
                                   [](const RunEvent& e) {
                                       // The first test can end only once the second one's result
                                       // is out. A loop that waited for results in start order
                                       // would be stuck here until the gate gives up, and TearDown
                                       // would report it.
                                       if (describe(e) == "result second_started ok") shared().other_reported.open();
                                   });
    ASSERT_TRUE(run.status.ok());
    EXPECT_LT(run.index_of("result second_started ok"), run.index_of("result first_started ok"));
}

// Every kind of failure stops a --fail-fast run, with one slot or several.
struct FailFastCase {
    const char* label;
    const char* result;  // the failing test's result word
    // May change the configuration as well as the test, because a time limit is set for the whole
    // run and not for one test.
    void (*make_failing)(TestDescriptor& test, RunConfig& config);
};

// Each row calls fails() or passes() exactly once, so calls is 1 after the failing test whichever
// row is used. The time-limit row sets the integration limits to zero, since that is the kind
// make_test assigns, and so even a passing body fails.
const FailFastCase kFailFastCases[] = {
    {"failed_check", "failed", [](TestDescriptor& test, RunConfig&) { test.run = &fails; }},
    {"did_not_panic", "failed-with-message",
     [](TestDescriptor& test, RunConfig&) {
         test.run = &passes;
         test.should_panic.mode = ShouldPanic::Mode::Yes;
     }},
    {"time_limit", "time-limit",
     [](TestDescriptor& test, RunConfig& config) {
         test.run = &passes;
         TimeOptions timing;
         timing.fail_on_excess = true;
         timing.integration = TimeLimits{0ns, 0ns};
         config.timing = timing;
     }},
};

class FailFast : public RunLoopTest, public testing::WithParamInterface<FailFastCase> {};

TEST_P(FailFast, SeveralSlotsStopAtTheFirstFailure) {
    // Four slots for six tests: a, b, c and d start, while e and f wait. The failure of c frees a
    // slot that the loop must not fill with e.
    RunConfig config = slots(4);
    config.fail_fast = true;
    TestDescriptor failing = make_test("c_fails", nullptr);
    GetParam().make_failing(failing, config);
    // A loop that does not stop would wait for the blocked tests: once the
    // failure is out, they are released after a while, so that such a loop
    // shows what it does next instead of hanging. A loop that stops has
    // returned long before, and the release only ends the abandoned tests.
    std::promise<void> loop_returned;
    std::thread release_later;
    const Recorded run = run_tests(config,
                                   {make_test("a_blocks", &blocks_until_released),
                                    make_test("b_blocks", &blocks_until_released), failing,
                                    make_test("d_blocks", &blocks_until_released), make_test("e_waits", &passes),
                                    make_test("f_waits", &passes)},
                                   [&](const RunEvent& e) {
                                       // rfind with position 0 tests for a prefix, so this matches
                                       // whatever result word the current case produces.
                                       if (describe(e).rfind("result c_fails", 0) != 0) return;
                                       release_later = std::thread([returned = loop_returned.get_future()] {
                                           returned.wait_for(2s);
                                           shared().release.open();
                                       });
                                   });
    // Must come before the join: it ends the helper's wait at once, where the join would otherwise
    // last the full two seconds.
    loop_returned.set_value();
    // The helper exists only if the failure was reported, and joining a thread that was not
    // started would throw.
    if (release_later.joinable()) release_later.join();
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"filtered 0", "run 6", "start a_blocks", "start b_blocks", "start c_fails",
                                        "start d_blocks", std::string("result c_fails ") + GetParam().result}));
    // The abandoned tests finish now and send into a channel nobody reads.
    shared().release.open();
    // The three are a, b and d. Waiting for their exit steps keeps them from touching the shared
    // state after the next test has reset it.
    shared().exited.wait_until_at_least(3);
    EXPECT_EQ(shared().calls.load(), 1) << "nothing started after the failure";
}

TEST_P(FailFast, OneSlotStopsAfterTheFailure) {
    RunConfig config = slots(1);
    config.fail_fast = true;
    // The run function is filled in by make_failing on the next line. The test stands in the
    // middle, so the run shows both a test before the failure and one that must not start after
    // it.
    TestDescriptor failing = make_test("b", nullptr);
    GetParam().make_failing(failing, config);
    const Recorded run = run_tests(config, {make_test("a", &passes), failing, make_test("c", &passes)});
    ASSERT_TRUE(run.status.ok());
    if (config.timing) {  // under a zero time limit the passing "a" already fails
        EXPECT_EQ(run.lines(), (std::vector<std::string>{"filtered 0", "run 3", "start a", "result a time-limit"}));
        return;
    }
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"filtered 0", "run 3", "start a", "result a ok", "start b",
                                                     std::string("result b ") + GetParam().result}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailFast, testing::ValuesIn(kFailFastCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(RunLoopTest, LongRunningTestsGetOneNoticeEachWhileRunning) {
    const NoticeInterval interval(10ms);
    int notices = 0;
    // Three slots for two tests, so the notices must also come when a slot is idle and nothing is
    // left to start.
    const Recorded run = run_tests(slots(3),
                                   {make_test("slow_a", &waits_for_release_then_lingers),
                                    make_test("slow_b", &waits_for_release_then_lingers)},
                                   [&](const RunEvent& e) {
                                       // The count rises only for timeout events, because && stops
                                       // at the first false operand. Releasing at the second
                                       // notice proves that both came while their tests were
                                       // blocked; the 60 ms that follow are six intervals, in
                                       // which a repeated notice would show.
                                       if (std::holds_alternative<event::TestTimeout>(e) && ++notices == 2) {
                                           shared().release.open();
                                       }
                                   });
    ASSERT_TRUE(run.status.ok());
    for (const std::string name : {"slow_a", "slow_b"}) {
        EXPECT_EQ(run.count_of("timeout " + name), 1U) << name;
        EXPECT_LT(run.index_of("start " + name), run.index_of("timeout " + name));
        EXPECT_LT(run.index_of("timeout " + name), run.index_of("result " + name + " ok"));
    }
}

// With an interval of 100 ms the older test gets its notice at about 100 ms and then runs until
// about 400 ms. The deadline of a test started just after it falls well inside that time.
void waits_for_release_then_lingers_long() {
    shared().release.wait();
    std::this_thread::sleep_for(300ms);  // three notice intervals
}

// A test that ended gets no notice, even when its deadline comes while an
// older test is still running: the older one lingers, after its own notice,
// past the younger one's deadline. A notice of the younger one while it still
// runs is its due (it may be slow to end); one after its result never is.
TEST_F(RunLoopTest, TestsThatEndedGetNoNoticeWhileAnOlderOneRuns) {
    const NoticeInterval interval(100ms);
    const Recorded run = run_tests(slots(2),
                                   {make_test("slow", &waits_for_release_then_lingers_long),
                                    make_test("quick", &passes)},
                                   [&](const RunEvent& e) {
                                       if (describe(e) == "timeout slow") shared().release.open();
                                   });
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.count_of("timeout slow"), 1U);
    EXPECT_LE(run.count_of("timeout quick"), 1U);
    if (run.count_of("timeout quick") == 1U) {
        EXPECT_LT(run.index_of("timeout quick"), run.index_of("result quick ok"))
            << testing::PrintToString(run.lines());
    }
}

// The same for a test whose completion the loop holds when it looks at the
// deadlines: it has ended, though the loop has not yet joined it. Every
// deadline has passed at once (a zero interval); the older test waits for its
// own notice, and the younger one, refused a thread, runs to its end on the
// loop's thread before the loop first looks at the deadlines.
TEST_F(RunLoopTest, ATestWhoseCompletionIsInHandGetsNoNotice) {
    const NoticeInterval interval(0ns);
    std::atomic<int> spawns{0};
    // The first creation gets 0 and goes ahead, so "older" has its own thread; the second gets
    // EAGAIN, so "ended" runs on the loop's thread.
    detail::set_spawn_fault([&spawns] { return ++spawns == 1 ? 0 : EAGAIN; });
    const Recorded run = run_tests(slots(2),
                                   {make_test("older", &blocks_until_released), make_test("ended", &passes)},
                                   [&](const RunEvent& e) {
                                       if (describe(e) == "timeout older") shared().release.open();
                                   });
    // The hook refers to the local counter, so it must be gone before this function returns. It is
    // cleared ahead of the assertions because a failing ASSERT returns at once.
    detail::set_spawn_fault({});
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(spawns.load(), 2);
    EXPECT_EQ(run.count_of("timeout older"), 1U);
    EXPECT_EQ(run.count_of("timeout ended"), 0U) << testing::PrintToString(run.lines());
    EXPECT_EQ(run.count_of("result ended ok"), 1U) << testing::PrintToString(run.lines());
}

TEST_F(RunLoopTest, WithoutAThreadTheTestRunsOnTheLoopThread) {
    SpawnFault fault(EAGAIN);
    const Recorded run = run_tests(slots(2), {make_test("inline_a", &records_thread), make_test("inline_b", &prints),
                                              make_test("inline_c", &fails_on_exit)});
    ASSERT_TRUE(run.status.ok());
    // One attempt per test: a refusal does not stop the loop from asking for a thread again for
    // the next one.
    EXPECT_EQ(fault.attempts.load(), 3);
    {
        std::lock_guard lock(shared().mutex);
        ASSERT_EQ(shared().threads.count("main"), 1U) << "ran on the main thread, which runs the loop";
        EXPECT_EQ(shared().threads.at("main").handle, std::this_thread::get_id());
    }
    EXPECT_EQ(run.result("inline_a").outcome, TestOutcome::ok());
    EXPECT_EQ(run.result("inline_b").captured, "out line\nerr line\n");
    // The exit steps of a test run on the loop's thread count in the same way as those of a test
    // with its own thread, which gives this same outcome.
    EXPECT_EQ(run.result("inline_c").outcome, TestOutcome::failed_with_message("panicked after reporting success"));
    EXPECT_EQ(output_capture(), nullptr) << "the loop thread's capture is restored";
}

TEST(RunLoopDeathTest, ARefusedThreadForAnotherReasonIsFatal) {
    // The threadsafe style starts the test program afresh for the child, instead of going on from
    // a fork of a process in which earlier tests may have left threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            detail::set_spawn_fault([] { return EPERM; });
            (void)execute_run(slots(2), std::vector<TestDescriptor>{make_test("a", &passes)},
                              [](const RunEvent&) -> IoStatus { return {}; });
        },
        testing::ExitedWithCode(101), "failed to spawn thread to run test: Operation not permitted");
}

// --- outcomes ------------------------------------------------------------------

TEST_F(RunLoopTest, IgnoredTestsCompleteAtOnceWithoutAThread) {
    SpawnFault counting(0);  // counts thread creations, refuses none
    // With run_test_entries off, "plain" is reported as ignored too, although it is not marked.
    // Both settings are tried with one slot and with two.
    for (const bool run_test_entries : {false, true}) {
        for (const std::uint64_t n : {1U, 2U}) {
            RunConfig config = slots(n);
            config.run_test_entries = run_test_entries;
            // Timing is switched on so that the missing time of an ignored test means something:
            // without it no test would have one.
            config.timing = TimeOptions{};
            const Recorded run =
                run_tests(config, {make_test("marked_ignored", &passes, /*ignore=*/true), make_test("plain", &passes)});
            ASSERT_TRUE(run.status.ok());
            const TestCompletion& ignored = run.result("marked_ignored");
            EXPECT_EQ(ignored.outcome, TestOutcome::ignored());
            EXPECT_FALSE(ignored.exec_time.has_value());
            EXPECT_TRUE(ignored.captured.empty());
            const TestCompletion& plain = run.result("plain");
            EXPECT_EQ(plain.outcome, run_test_entries ? TestOutcome::ok() : TestOutcome::ignored());
            EXPECT_EQ(plain.exec_time.has_value(), run_test_entries);
        }
    }
    // Only "plain" with run_test_entries ran: twice, each time on a thread.
    EXPECT_EQ(shared().calls.load(), 2);
    EXPECT_EQ(counting.attempts.load(), 2);
}

struct TimingCase {
    const char* label;
    TestFn fn;
    bool fail_on_excess;
    std::chrono::nanoseconds critical;
    TestOutcome::Kind expected;
};

class Timing : public RunLoopTest, public testing::WithParamInterface<TimingCase> {};

// Uses the same value for both integration limits, so a case depends only on that limit, the body
// and fail_on_excess.
TEST_P(Timing, JudgesPassingTestsAgainstTheCriticalLimit) {
    const TimingCase& c = GetParam();
    RunConfig config = slots(1);
    TimeOptions timing;
    timing.fail_on_excess = c.fail_on_excess;
    timing.integration = TimeLimits{c.critical, c.critical};
    timing.unit = TimeLimits{1h, 1h};  // other kinds must not be consulted
    config.timing = timing;
    const Recorded run = run_tests(config, {make_test("timed", c.fn)});
    ASSERT_TRUE(run.status.ok());
    const TestCompletion& result = run.result("timed");
    EXPECT_EQ(result.outcome.kind, c.expected);
    ASSERT_TRUE(result.exec_time.has_value());
    // Zero is allowed, since a body this short may finish within one tick of the clock.
    EXPECT_GE(result.exec_time->count(), 0);
}

// The zero limit makes the excess certain without a sleep, and an hour makes it practically
// impossible. The last two rows show that the limit leaves a test that failed by itself alone, and
// that an excess changes nothing when fail_on_excess is off.
INSTANTIATE_TEST_SUITE_P(
    Table, Timing,
    testing::Values(TimingCase{"pass_at_zero_limit", &passes, true, 0ns, TestOutcome::Kind::TimeLimitFailed},
                    TimingCase{"pass_under_limit", &passes, true, 1h, TestOutcome::Kind::Ok},
                    TimingCase{"failure_stays_failed", &fails, true, 0ns, TestOutcome::Kind::Failed},
                    TimingCase{"report_only", &passes, false, 0ns, TestOutcome::Kind::Ok}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(RunLoopTest, WithoutTimingThereIsNoExecutionTime) {
    const Recorded run = run_tests(slots(1), {make_test("untimed", &passes)});
    // The default configuration has no timing options, and the time must then be absent rather
    // than zero.
    EXPECT_FALSE(run.result("untimed").exec_time.has_value());
}

TEST_F(RunLoopTest, AThreadFailingAfterReportingSuccessFailsTheTest) {
    // Stderr is redirected for the whole process, so it is fetched right after the run, before any
    // assertion can leave the test with the redirection in place.
    testing::internal::CaptureStderr();
    const Recorded run =
        run_tests(slots(2), {make_test("late", &fails_on_exit), make_test("both", &fails_and_fails_on_exit)});
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.result("late").outcome, TestOutcome::failed_with_message("panicked after reporting success"));
    EXPECT_EQ(run.result("both").outcome, TestOutcome::failed()) << "only an Ok outcome is replaced";
    // The exit step runs after the capture is gone: its report is on stderr.
    EXPECT_NE(console.find("thread 'late' ("), std::string::npos) << console;
    EXPECT_NE(console.find("exit step failed"), std::string::npos) << console;
}

struct ExceptionCase {
    const char* label;
    TestFn fn;
    const char* message;
};

// Covers what a body can throw besides a failure from fail(): a standard exception, whose text is
// reported, and any other type, for which a fixed text stands in.
class OtherExceptions : public RunLoopTest, public testing::WithParamInterface<ExceptionCase> {};

TEST_P(OtherExceptions, FailTheTestAtItsOwnSourcePosition) {
    // The expected text ends with the backtrace hint, so the failure in this run has to count as
    // the first one, whatever failed earlier in the process.
    detail::reset_first_failure();
    const Recorded run = run_tests(slots(1), {make_test("throws", GetParam().fn)});
    const TestCompletion& result = run.result("throws");
    EXPECT_EQ(result.outcome, TestOutcome::failed());
    const std::string header = "\nthread 'throws' (";
    // The thread number after the bracket is not known here, so the report is checked in two
    // pieces, its beginning and its end.
    ASSERT_EQ(result.captured.compare(0, header.size(), header), 0) << result.captured;
    const std::string rest = ") panicked at runner/run_loop_test.cpp:10:6:\n" + std::string(GetParam().message) +
                             "\n" + std::string(kBacktraceHint);
    // Guards the subtraction below: with a report shorter than rest, the unsigned difference would
    // wrap around and substr would throw.
    ASSERT_GE(result.captured.size(), rest.size());
    EXPECT_EQ(result.captured.substr(result.captured.size() - rest.size()), rest);
}

INSTANTIATE_TEST_SUITE_P(Table, OtherExceptions,
                         testing::Values(ExceptionCase{"std_exception", &throws_std, "plain error"},
                                         ExceptionCase{"anything_else", &throws_int, "unknown exception"}),
                         [](const auto& row) { return std::string(row.param.label); });

// --- capture -------------------------------------------------------------------

TEST_F(RunLoopTest, CapturesPrintsAndTheFailureReportOfEachTest) {
    detail::reset_first_failure();
    // Only one of the two tests fails, so it is certain which report carries the backtrace hint.
    const Recorded run = run_tests(slots(2), {make_test("prints", &prints), make_test("fails", &fails)});
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.result("prints").captured, "out line\nerr line\n");
    const SourceLocation& where = shared().fail_where;
    // The whole report can be compared here, because fails() has stored its own thread number and
    // position.
    const std::string expected = "\nthread 'fails' (" + std::to_string(shared().fail_thread_number) +
                                 ") panicked at " + where.file + ":" + std::to_string(where.line) + ":" +
                                 std::to_string(where.column) + ":\nexpected failure\n" + std::string(kBacktraceHint);
    EXPECT_EQ(run.result("fails").captured, expected);
}

TEST_F(RunLoopTest, AThreadStartedByATestPrintsIntoThatTestsCapture) {
    // Installed before the run, so the hooks are in place when the test body starts its child
    // thread. The second test prints at the same time, and a line that went to the wrong capture
    // would show in either text.
    const CaptureHooks hooks;
    const Recorded run = run_tests(slots(2), {make_test("spawner", &prints_from_child), make_test("other", &prints)});
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.result("spawner").captured, "parent\nchild\nparent again\n");
    EXPECT_EQ(run.result("other").captured, "out line\nerr line\n");
}

TEST_F(RunLoopTest, WithoutCaptureTestsWriteToTheConsole) {
    RunConfig config = slots(1);
    config.nocapture = true;
    testing::internal::CaptureStdout();
    const Recorded run = run_tests(config, {make_test("prints", &prints)});
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.result("prints").captured, "");
    // Only stdout is redirected, so the line printed with eprint is not expected here.
    EXPECT_EQ(console, "out line\n");
}

// --- order and settings ----------------------------------------------------------

TEST_F(RunLoopTest, ASeedShufflesTheStartOrderButKeepsTheIds) {
    const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
    std::vector<TestDescriptor> entries;
    for (const auto& n : names) entries.push_back(make_test(n, &passes));
    auto expected_order = entries;
    // The expected order comes from the same shuffle applied to a copy of the full list. This
    // works because nothing is filtered out, so the loop shuffles the same seven entries.
    seeded_shuffle(42, expected_order);

    RunConfig config = slots(1);
    config.shuffle_seed = 42;
    const Recorded run = run_tests(config, entries);
    ASSERT_TRUE(run.status.ok());
    const auto* start = std::get_if<event::RunStart>(&run.events.at(1));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->shuffle_seed, std::optional<std::uint64_t>(42));
    std::vector<std::string> started;
    for (const auto& e : run.events) {
        if (const auto* s = std::get_if<event::TestStart>(&e)) started.push_back(s->desc.name);
    }
    std::vector<std::string> expected;
    for (const auto& d : expected_order) expected.push_back(d.name);
    EXPECT_EQ(started, expected);
    // Without this, a shuffle that moved nothing would pass the comparison above.
    EXPECT_NE(started, names);
    // Ids are given before the shuffle: "alpha" keeps id 0 wherever it starts.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(run.result(names[i]).test_id, i);
}

TEST_F(RunLoopTest, ShuffleWithoutASeedTakesOneFromTheClockAndAnnouncesIt) {
    RunConfig config = slots(1);
    config.shuffle = true;
    std::vector<TestDescriptor> entries;
    for (const char* n : {"a", "b", "c", "d", "e"}) entries.push_back(make_test(n, &passes));
    const Recorded run = run_tests(config, entries);
    const auto& start = std::get<event::RunStart>(run.events.at(1));
    ASSERT_TRUE(start.shuffle_seed.has_value());
    auto expected_order = entries;
    // Replays the announced seed, which proves that it is the one the loop used and that a run can
    // be repeated from it. The order is not required to differ from the list, since a seed from
    // the clock may happen to leave five tests in place.
    seeded_shuffle(*start.shuffle_seed, expected_order);
    std::vector<std::string> started;
    std::vector<std::string> expected;
    for (const auto& e : run.events) {
        if (const auto* s = std::get_if<event::TestStart>(&e)) started.push_back(s->desc.name);
    }
    for (const auto& d : expected_order) expected.push_back(d.name);
    EXPECT_EQ(started, expected);
}

TEST(SeedFromClock, CountsNanosecondsSince1970AndRefusesEarlierInstants) {
    using std::chrono::system_clock;
    EXPECT_EQ(seed_from_clock(system_clock::time_point{}), 0U);
    // 3 microseconds are 3000 nanoseconds. The steps are in microseconds because the system clock
    // may be too coarse to represent single nanoseconds.
    EXPECT_EQ(seed_from_clock(system_clock::time_point{} + std::chrono::microseconds(3)), 3000U);
    EXPECT_EQ(seed_from_clock(system_clock::time_point{} - std::chrono::microseconds(1)), std::nullopt);
}

struct ThreadsCase {
    const char* value;
    // Either the accepted count or the full error text. Comparing the variants checks which of the
    // two came back as well as its value.
    std::variant<std::size_t, std::string> expected;
};

TEST(ThreadCountSetting, AcceptsOnlyPositiveWholeNumbers) {
    // A plus sign and leading zeros are accepted; zero, blanks and trailing characters are not.
    // The last value is 2 to the power of 64, one more than 64 bits can hold, and must be refused
    // instead of wrapping around to 0.
    const ThreadsCase cases[] = {
        {"4", std::size_t{4}},
        {"+4", std::size_t{4}},
        {"0001", std::size_t{1}},
        {"0", "TEST_THREADS is `0`, should be a positive integer."},
        {"", "TEST_THREADS is ``, should be a positive integer."},
        {"+", "TEST_THREADS is `+`, should be a positive integer."},
        {"-1", "TEST_THREADS is `-1`, should be a positive integer."},
        {" 2", "TEST_THREADS is ` 2`, should be a positive integer."},
        {"2x", "TEST_THREADS is `2x`, should be a positive integer."},
        {"18446744073709551616", "TEST_THREADS is `18446744073709551616`, should be a positive integer."},
    };
    for (const ThreadsCase& c : cases) EXPECT_EQ(thread_count_from_setting(c.value), c.expected) << c.value;
}

TEST(ThreadCountSetting, DefaultsToTheAvailableProcessors) {
    const runner::test_support::SavedEnvironment saved{"TEST_THREADS"};
    // A value left in the environment would take precedence over the processor count.
    runner::test_support::unset_env("TEST_THREADS");
    const std::size_t count = default_thread_count();
    EXPECT_GE(count, 1U);
    // An upper bound and not an equality, since the process may be allowed fewer processors than
    // the machine has. The max covers hardware_concurrency returning 0, which it does when the
    // number is unknown.
    EXPECT_LE(count, std::max<unsigned>(1U, std::thread::hardware_concurrency()));
}

TEST(ThreadCountSettingDeathTest, AMalformedValueIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            runner::test_support::set_env("TEST_THREADS", "many");
            (void)default_thread_count();
        },
        testing::ExitedWithCode(101), "panicked at .*\nTEST_THREADS is `many`, should be a positive integer.\n");
}

}  // namespace
}  // namespace runner
