/*
 * Checks the report text first as the result of a plain function, then as it arrives in a capture
 * buffer, and last through a real process exit. The tests share the process-wide first-failure
 * flag, so the one that counts hints resets it, while the other capturing tests look only for text
 * that does not depend on it. Where a test starts a thread, the capture hooks go in before the
 * thread starts and come out after it is joined.
 */
#include "runner/failure_report.hpp"

#include <regex>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runner/capture.hpp"
#include "runner/capture_testing.hpp"
#include "runner/platform/backtrace.hpp"
#include "runner/platform/thread.hpp"

namespace runner {
namespace {

using testing_support::ScopedCapture;
using testing_support::ScopedHooks;


TEST(FailureReport, HasTheHeaderLineTheMessageAndOnTheFirstFailureTheHint) {
    const FailureSite site{"tests/hook_chain/cases.cpp", 42, 7};
    struct Case {
        bool first;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {false, "stdout should be empty",
         "\nthread 'hook_check_idle' (3) panicked at tests/hook_chain/cases.cpp:42:7:\nstdout should be empty\n"},
        {true, "stdout should be empty",
         "\nthread 'hook_check_idle' (3) panicked at tests/hook_chain/cases.cpp:42:7:\nstdout should be empty\n"
         "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n"},
        {false, "exit code\n  observed: 1\n  expected: 0",
         "\nthread 'hook_check_idle' (3) panicked at tests/hook_chain/cases.cpp:42:7:\n"
         "exit code\n  observed: 1\n  expected: 0\n"},
    };
    // Backtraces are passed as off, so `first` alone decides whether the hint follows.
    for (const Case& c : cases) {
        EXPECT_EQ(format_failure_report("hook_check_idle", 3, site, c.message, c.first, false, {}), c.expected);
    }
}

TEST(FailureReport, WithBacktracesOnShowsTheFramesInsteadOfTheHint) {
    // Eight is only the upper bound; the checks below use the number of frames really captured.
    const std::vector<void*> frames = platform::capture_stack(8);
    const auto count = frames.size();
    ASSERT_GT(count, 0U);
    const std::string text = format_failure_report("t", 2, {"f.cpp", 1, 2}, "boom", true, true, frames);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("\nthread 't' (2) panicked at f.cpp:1:2:\nboom\nstack backtrace:\n  0: ", 0), 0U) << text;
    EXPECT_EQ(text.find("note: run with"), std::string::npos);
    std::size_t lines = 0;
    for (const char ch : text) lines += ch == '\n' ? 1 : 0;
    // Four line feeds are fixed: the one before the header, then those ending the header, the
    // message and "stack backtrace:". Each frame adds one, so 8 frames give 12.
    EXPECT_EQ(lines, 4U + count);
}

TEST(FailureReport, OnlyTheFirstFailureOfTheProcessCarriesTheHint) {
    install_capture_hooks();
    const ScopedCapture capture;
    // An earlier test in this process may have used up the hint, and "first" would then come out
    // without it.
    detail::reset_first_failure();
    report_failure({"a.cpp", 1, 1}, "first");
    report_failure({"a.cpp", 2, 1}, "second");
    // Joined at once, so the third report is complete before the hooks are removed and the text is
    // read.
    spawn_thread([] { report_failure({"a.cpp", 3, 1}, "third, on another thread"); }).join();
    remove_capture_hooks();
    const std::string text = capture.text();
    const std::string hint(kBacktraceHint);
    ASSERT_NE(text.find("\nfirst\n" + hint), std::string::npos) << text;
    ASSERT_NE(text.find("\nthird, on another thread\n"), std::string::npos) << text;
    // Equal first and last positions mean a single hint; the first assertion has already ruled out
    // that both are npos.
    EXPECT_EQ(text.find(hint), text.rfind(hint)) << "exactly one hint: " << text;
}

TEST(FailureReport, NamesTheReportingThreadAndItsNumber) {
    const ScopedCapture capture;
    install_capture_hooks();
    // Written by the new thread and read after the join, which orders the two accesses without a
    // lock.
    std::uint64_t number = 0;
    spawn_thread("reporter_thread", [&number] {
        number = current_thread_number();
        report_failure({"b.cpp", 5, 9}, "named");
    }).join();
    remove_capture_hooks();
    EXPECT_NE(capture.text().find("\nthread 'reporter_thread' (" + std::to_string(number) +
                                  ") panicked at b.cpp:5:9:\nnamed\n"),
              std::string::npos)
        << capture.text();
}

struct ExceptionCase {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*raise)();
    std::string expected_place_and_message;
};

class CurrentException : public testing::TestWithParam<ExceptionCase> {};

TEST_P(CurrentException, ReportsTheMessageAtItsPlace) {
    const ScopedCapture capture;
    try {
        GetParam().raise();
    } catch (...) {
        // The fallback place shows up only for exceptions that carry none; the first row expects
        // its own cases.cpp:10:20 instead.
        report_current_exception({"fallback.cpp", 8, 3});
    }
    EXPECT_NE(capture.text().find(GetParam().expected_place_and_message), std::string::npos) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CurrentException,
    testing::Values(
        ExceptionCase{"test_failure", [] { fail("check failed", SourceLocation{"cases.cpp", 10, 20}); },
                      "panicked at cases.cpp:10:20:\ncheck failed\n"},
        ExceptionCase{"std_exception", [] { throw std::out_of_range("index 9"); },
                      "panicked at fallback.cpp:8:3:\nindex 9\n"},
        ExceptionCase{"other", [] { throw 3.5; }, "panicked at fallback.cpp:8:3:\nunknown exception\n"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Backtrace, ATestFailureKeepsItsStackOnlyWhenBacktracesAreOn) {
    // Saved here and put back on the last line for later tests. The checks are EXPECT, not ASSERT,
    // so a failed one does not skip that line.
    const bool before = detail::backtrace_enabled();
    detail::set_backtrace_enabled(false);
    EXPECT_TRUE(TestFailure("off", SourceLocation::current()).backtrace().empty());
    detail::set_backtrace_enabled(true);
    EXPECT_FALSE(TestFailure("on", SourceLocation::current()).backtrace().empty());
    detail::set_backtrace_enabled(before);
}

// A death test's output against an ECMAScript expression: GoogleTest's own
// expressions are POSIX ones on Linux but a far smaller language on Windows.
struct SearchesRegex {
    using is_gtest_matcher = void;
    std::string pattern;
    bool MatchAndExplain(const std::string& text, std::ostream*) const {
        return std::regex_search(text, std::regex(pattern));
    }
    void DescribeTo(std::ostream* os) const { *os << "contains the expression " << pattern; }
    void DescribeNegationTo(std::ostream* os) const { *os << "does not contain the expression " << pattern; }
};

TEST(FatalDeathTest, WritesTheMainThreadsReportToStderrAndExitsWith101) {
    // This style runs the test binary afresh for the child, so the first-failure flag starts out
    // false there and the hint is expected whatever ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal("Failed to get system time"), testing::ExitedWithCode(101),
                testing::Matcher<const std::string&>(SearchesRegex{
                    "^\nthread 'main' \\(1\\) panicked at [^\n]*failure_report_test.cpp:[0-9]+:[0-9]+:\n"
                    "Failed to get system time\nnote: run with `TEST_BACKTRACE=1`"}));
}

}  // namespace
}  // namespace runner
