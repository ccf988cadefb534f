// The runner entry as a user meets it: a small suite executable started with
// arguments and settings; its exit status, what it writes where, and what it
// leaves behind.

#include "runner/cli/entry.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include "common/build_paths.hpp"
#include "common/test_files.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner {
namespace {

namespace fs = std::filesystem;
using platform::EnvOverrides;
using platform::ProcessOutput;
using vell_common::testing::read_file;

// The expected help text contains this path too, because the usage line prints the program path as
// it was given.
const std::string kSample = kRunnerSampleSuite;

// Runs `script` under bash with the sample suite as "$1" and `args` after it;
// the suite's temporary trees go to a directory of the fixture's own.
class Entry : public testing::Test {
protected:
    // The suite gets a subdirectory of its own, so that leftovers() sees only what the suite left
    // and not the logs, reports and gates that tests put directly into dir_.
    void SetUp() override {
        auto made = platform::create_temp_dir();
        ASSERT_TRUE(made.ok());
        dir_ = made.value();
        fs::create_directory(dir_ / "tmp");
    }
    void TearDown() override { platform::remove_tree_quietly(dir_); }

    // The word "bash" fills $0, which makes the sample suite $1 and lets "$@" stand for the whole
    // command. A failed spawn or collect is recorded as a test failure and gives an empty
    // ProcessOutput, so the caller continues and its own expectations run on that.
    ProcessOutput run_script(const std::string& script, const std::vector<std::string>& args, EnvOverrides env = {}) {
        std::vector<std::string> argv{"-c", script, "bash", kSample};
        argv.insert(argv.end(), args.begin(), args.end());
        // The directory that leftovers() looks into; without it the suite's temporary trees would
        // land elsewhere and the checks for leftovers would pass without showing anything.
        env.emplace_back("TMPDIR", (dir_ / "tmp").string());
        env.emplace_back("TERM", "dumb");
        auto child = platform::ChildProcess::spawn("/bin/bash", argv, env);
        EXPECT_TRUE(child.ok());
        if (!child.ok()) return {};
        auto out = child.value().collect();
        EXPECT_TRUE(out.ok());
        return out.ok() ? out.value() : ProcessOutput{};
    }
    // The quoted "$@" keeps each argument one word, even with spaces in it, and as the script's
    // only command it makes the suite's exit status that of bash.
    ProcessOutput run(const std::vector<std::string>& args, EnvOverrides env = {}) {
        return run_script(R"("$@")", args, std::move(env));
    }
    // Trees the suite left in its temporary directory.
    std::set<std::string> leftovers() { return vell_common::testing::tree(dir_ / "tmp"); }

    fs::path dir_;
};

// Replaces what differs from run to run, so that whole reports can be compared. For example
// "finished in 0.03s" becomes "finished in T", and "(7) panicked at" with the position after it
// becomes "(N) panicked at F". The backtrace hint is dropped together with its line break, so no
// empty line stays behind.
std::string normalised(std::string text) {
    text = std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
    text = std::regex_replace(text, std::regex("\\(\\d+\\) panicked at [^\n]*\n"), "(N) panicked at F\n");
    return std::regex_replace(text, std::regex("note: run with `TEST_BACKTRACE=1`[^\n]*\n"), "");
}

TEST_F(Entry, HelpListingAndParseErrors) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string stdout_start;
        std::string stderr_text;
    };
    // Help wins over a bad value such as zero threads, but an unknown option is an error even next
    // to --help. In the last case the second --list comes after "--", which makes it a name
    // filter, and no test matches it.
    const Case cases[] = {
        {"help", {"--help"}, 0, "Usage: " + kSample + " [OPTIONS] [FILTERS...]\n\nOptions:\n", ""},
        {"help_short_with_bad_values", {"-h", "--test-threads", "0"}, 0, "Usage: ", ""},
        {"unknown_option", {"--nope"}, 101, "", "error: Unrecognized option: 'nope'\n"},
        {"help_then_unknown", {"--help", "--nope"}, 101, "", "error: Unrecognized option: 'nope'\n"},
        {"gate_closed", {"--format", "json"}, 101, "",
         "error: the \"json\" format is only accepted with `-Z experimental-options`\n"},
        {"listing", {"--list", "should_panic_with"}, 0,
         "should_panic_with_matching_text: test\nshould_panic_with_other_text: test\n\n2 tests, 0 benchmarks\n", ""},
        {"terse_listing", {"--list", "-q", "passes", "--exact"}, 0, "passes: test\n", ""},
        {"empty_listing", {"--list", "--", "--list"}, 0, "0 tests, 0 benchmarks\n", ""},
    };
    for (const Case& c : cases) {
        const ProcessOutput out = run(c.args);
        EXPECT_EQ(out.exit_code, c.status) << c.label;
        EXPECT_EQ(out.stdout_bytes.substr(0, c.stdout_start.size()), c.stdout_start) << c.label;
        // An empty prefix matches any output, so the cases that expect no output at all need this
        // comparison of the whole text.
        if (c.stdout_start.empty()) {
            EXPECT_EQ(out.stdout_bytes, "") << c.label;
        }
        EXPECT_EQ(out.stderr_bytes, c.stderr_text) << c.label;
    }
}

TEST_F(Entry, StatusIsZeroOnlyWhenEverySelectedTestPassed) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Selecting only ignored tests without running them succeeds, and so does a filter that
    // matches nothing; --ignored runs those tests, and one of them fails. With --bench the status
    // is 0 although no filter leaves out the suite's failing tests.
    const Case cases[] = {
        {{"passes", "--exact"}, 0},
        {{"pass"}, 101},  // passes, prints_and_passes and should_panic_but_passes, which fails
        {{"fails_with_message"}, 101},
        {{"ignored"}, 0},
        {{"--ignored"}, 101},
        {{"--", "--nothing-matches"}, 0},
        {{"--bench"}, 0},
    };
    for (const Case& c : cases) {
        const ProcessOutput out = run(c.args);
        EXPECT_EQ(out.exit_code, c.status) << testing::PrintToString(c.args) << out.stdout_bytes;
    }
}

TEST_F(Entry, IgnoredAndShouldPanicMarkersBehaveAsTheHelpSays) {
    // The filters add up: four names contain should_panic and two contain ignored, which gives the
    // 6 tests that run, and the other 5 of the suite's 11 are filtered out. One thread keeps the
    // result lines in a fixed order.
    const ProcessOutput out = run({"--test-threads", "1", "should_panic", "ignored", "--skip", "zz"});
    EXPECT_EQ(out.exit_code, 101);
    EXPECT_EQ(normalised(out.stdout_bytes),
              "\nrunning 6 tests\n"
              "test ignored_plain ... ignored\n"
              "test ignored_with_reason ... ignored\n"
              "test should_panic_and_does ... ok\n"
              "test should_panic_but_passes ... FAILED\n"
              "test should_panic_with_matching_text ... ok\n"
              "test should_panic_with_other_text ... FAILED\n"
              "\nfailures:\n"
              "\n---- should_panic_but_passes stdout ----\n"
              "note: test did not panic as expected\n"
              "---- should_panic_with_other_text stdout ----\n"
              "\nthread 'should_panic_with_other_text' (N) panicked at F\n"
              "something else\n"
              "note: panic did not contain expected string\n"
              "      panic message: \"something else\"\n"
              " expected substring: \"expected\"\n"
              "\nfailures:\n"
              "    should_panic_but_passes\n"
              "    should_panic_with_other_text\n"
              "\ntest result: FAILED. 2 passed; 2 failed; 2 ignored; 0 measured; 5 filtered out; finished in T\n\n");

    // The messages of the two failures reach the run log.
    const std::string log = (dir_ / "run.log").string();
    run({"--test-threads", "1", "should_panic_but", "should_panic_with_other", "--logfile", log});
    // An entry is the status, the message and then the test name, so a message of three lines
    // makes an entry of three lines with the name at the end of the last.
    EXPECT_EQ(read_file(log),
              "failed: test did not panic as expected should_panic_but_passes\n"
              "failed: panic did not contain expected string\n"
              "      panic message: \"something else\"\n"
              " expected substring: \"expected\" should_panic_with_other_text\n");

    // Ignored tests run on request; excluded should_panic tests do not.
    const ProcessOutput included = run({"--test-threads", "1", "--include-ignored", "ignored", "-q"});
    // Both ignored tests now run: ignored_plain fails and the other passes, which leaves 0 in the
    // ignored count.
    EXPECT_NE(included.stdout_bytes.find("ignored_plain --- FAILED"), std::string::npos) << included.stdout_bytes;
    EXPECT_NE(included.stdout_bytes.find("1 passed; 1 failed; 0 ignored"), std::string::npos);
    const ProcessOutput excluded =
        run({"-Zexperimental-options", "--exclude-should-panic", "should"}, {{"TEST_ALLOW_EXPERIMENTAL", "1"}});
    // The filter matches the four should_panic tests, two of which would fail. With them excluded
    // nothing is left to run, and a run of 0 tests succeeds.
    EXPECT_EQ(excluded.exit_code, 0);
    EXPECT_NE(excluded.stdout_bytes.find("\nrunning 0 tests\n"), std::string::npos) << excluded.stdout_bytes;
}

TEST_F(Entry, LogfileWarnsAndLogs) {
    const std::string log = (dir_ / "log.txt").string();
    const ProcessOutput out = run({"--logfile", log, "passes", "--exact"});
    EXPECT_EQ(out.exit_code, 0);
    // The warning is written without a line break. The report begins with one, which ends the
    // warning's line, so no empty line stands between the two as it does at the start of other
    // reports.
    EXPECT_EQ(normalised(out.stdout_bytes),
              "warning: `--logfile` is deprecated\nrunning 1 test\ntest passes ... ok\n\n"
              "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 10 filtered out; finished in T\n\n");
    EXPECT_EQ(read_file(log), "ok passes\n");

    // A command-line mistake creates no log.
    const std::string other = (dir_ / "other.txt").string();
    // The bad color value is refused while the command line is parsed, before any run could open
    // its log.
    EXPECT_EQ(run({"--logfile", other, "--color", "Never"}).exit_code, 101);
    EXPECT_FALSE(fs::exists(other));
}

// A machine-readable report is exactly its document: the warning goes to
// standard error there, so the first JSON line and the XML declaration stay
// readable.
TEST_F(Entry, LogfileWarningKeepsMachineReadableReportsWhole) {
    const EnvOverrides gate = {{"TEST_ALLOW_EXPERIMENTAL", "1"}};
    const std::string log = (dir_ / "log.txt").string();
    const ProcessOutput json = run({"-Zexperimental-options", "--format", "json", "--logfile", log, "passes", "--exact"}, gate);
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.stderr_bytes, "warning: `--logfile` is deprecated\n");
    std::istringstream lines(json.stdout_bytes);
    int parsed = 0;
    // Each line must be a JSON document by itself. The count checked after the loop matters as
    // well: with empty output the loop would test nothing and pass.
    for (std::string line; std::getline(lines, line); ++parsed)
        EXPECT_TRUE(nlohmann::json::accept(line)) << "line " << parsed << ": " << line;
    EXPECT_EQ(parsed, 4) << json.stdout_bytes;

    const ProcessOutput junit = run({"-Zexperimental-options", "--format", "junit", "--logfile", log, "passes", "--exact"}, gate);
    EXPECT_EQ(junit.exit_code, 0);
    EXPECT_EQ(junit.stderr_bytes, "warning: `--logfile` is deprecated\n");
    // Searching backwards from position 0 can match only at the very start, so a single character
    // ahead of the declaration fails this.
    EXPECT_EQ(junit.stdout_bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites>", 0), 0u)
        << junit.stdout_bytes;
    // Both runs were given the same log, yet it holds one line: a run starts the file anew instead
    // of appending to it.
    EXPECT_EQ(read_file(log), "ok passes\n");
}

TEST_F(Entry, FatalSettingsEndTheProcessWithTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        EnvOverrides env;
        const char* message;
    };
    // In the second case the warn time of 5 exceeds the critical time of 4. The third shows that a
    // malformed seed is fatal even though no option asks for shuffling.
    const Case cases[] = {
        {{"passes"}, {{"TEST_THREADS", "0"}}, "TEST_THREADS is `0`, should be a positive integer.\n"},
        {{"-Zexperimental-options", "--report-time"},
         {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_INTEGRATION", "5,4"}},
         "Test execution warn time should be less or equal to the critical time\n"},
        {{"-Zexperimental-options"},
         {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_SHUFFLE_SEED", "-1"}},
         "TEST_SHUFFLE_SEED is `-1`, should be a number.\n"},
    };
    for (const Case& c : cases) {
        const ProcessOutput out = run(c.args, c.env);
        EXPECT_EQ(out.exit_code, 101) << c.message;
        // The header continues with a source position that this test does not fix, so the header
        // and the message are searched for separately.
        EXPECT_NE(out.stderr_bytes.find("thread 'main' (1) panicked at "), std::string::npos) << out.stderr_bytes;
        EXPECT_NE(out.stderr_bytes.find(c.message), std::string::npos) << out.stderr_bytes;
        // The summary line must be missing, which shows that the process ended before a run could
        // finish.
        EXPECT_EQ(out.stdout_bytes.find("test result"), std::string::npos) << out.stdout_bytes;
    }
    // A setting that is not valid text counts as absent.
    EXPECT_EQ(run({"passes", "--exact"}, {{"TEST_THREADS", "\xFF"}}).exit_code, 0);
}

// The holder reported its tree and its child: neither is left.
void expect_holder_cleaned_up(const fs::path& report) {
    std::ifstream in(report);
    std::string tree, pid_text;
    // The first line is the path of the tree, the second the process id of the child. A failed
    // assertion here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(std::getline(in, tree) && std::getline(in, pid_text)) << "the holder never reported";
    EXPECT_FALSE(fs::exists(tree)) << tree;
    const auto pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 delivers nothing and only tells whether the process can be signalled. A child that
    // ended but was not yet reaped still counts as present, so this may pass only once the child
    // is gone entirely.
    EXPECT_EQ(::kill(pid, 0), -1) << "child " << pid << " is still alive";
    EXPECT_FALSE(fs::exists(report.string() + ".child")) << "the run waited for its child instead of killing it";
}

TEST_F(Entry, FailFastStopsWithoutWaitingAndLeavesNothingBehind) {
    const fs::path report = dir_ / "hold_report";
    // Two threads let the holder and the waiting test run side by side. The waiting test fails and
    // ends the run while the holder is still at work, so the holder gets no result line, yet its
    // tree and its child must be gone.
    const ProcessOutput out =
        run({"-Zexperimental-options", "--fail-fast", "--test-threads", "2", "zz_"},
            {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"SAMPLE_HOLD_REPORT", report.string()}, {"SAMPLE_WAIT_FAILS", "1"}});
    EXPECT_EQ(out.exit_code, 101);
    EXPECT_NE(out.stdout_bytes.find("test zz_waits_for_holder ... FAILED\n"), std::string::npos) << out.stdout_bytes;
    EXPECT_EQ(out.stdout_bytes.find("zz_holds_tree_and_child ..."), std::string::npos) << out.stdout_bytes;
    EXPECT_NE(out.stdout_bytes.find("test result: FAILED. 0 passed; 1 failed"), std::string::npos);
    expect_holder_cleaned_up(report);
    EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
}

// Nothing sets this, so runs_on loops until the process ends and is certain to be still running
// when the fail-fast stop comes.
std::atomic<bool> g_never{false};
void fails_at_once() { fail("the first failure"); }
void runs_on() {
    while (!g_never) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A fail-fast stop leaves tests running until the process ends: threads they
// start and failures they raise meanwhile must stay captured, so the capture
// hooks stay in place for them.
TEST(EntryInProcess, CaptureHooksStayForTestsAFailFastStopLeftRunning) {
    TestDescriptor first, second;
    first.name = "a_fails";
    first.run = fails_at_once;
    second.name = "b_runs_on";
    second.run = runs_on;
    const TestDescriptor entries[] = {first, second};
    const std::string args[] = {"suite", "-Zexperimental-options", "--fail-fast", "--test-threads", "2"};
    // Answers for the gate variable alone and reports every other setting as absent, so the
    // environment of the test process does not affect how the command line is read.
    const cli::Settings settings = [](std::string_view name) -> std::optional<std::string> {
        if (name == "TEST_ALLOW_EXPERIMENTAL") return "1";
        return std::nullopt;
    };
    // Calls the inner entry because test_main ends the process after a run that left tests
    // running, which would take this test program with it. The thread of b_runs_on and the capture
    // hooks therefore remain in this process afterwards.
    EXPECT_EQ(detail::test_main_with(args, entries, settings), 101);
    EXPECT_TRUE(capture_hooks_installed()) << "the hooks went while b_runs_on still runs";
}

TEST_F(Entry, OutputErrorsAreReportedAndLeaveNothingBehind) {
    struct Case {
        const char* label;
        // Starts the suite with a standard output that fails: a pipe whose reader leaves, a closed
        // descriptor, or /dev/full, where each write reports a full device. A pipeline's status is
        // normally that of its last command, so the first script exits with PIPESTATUS[0], the
        // status of the suite.
        std::string script;
        const char* error;
    };
    // The pipe case closes the reading end once the first byte arrived, then
    // lets the waiting test pass, whose result line then meets the closed pipe
    // while the holder still runs.
    const Case cases[] = {
        {"closed_pipe",
         R"("$@" | { head -c 1 >/dev/null; exec 0<&-; : > "$GATE"; }; exit ${PIPESTATUS[0]})",
         "error: io error when listing tests: Broken pipe (os error 32)\n"},
        {"stdout_closed", R"("$@" >&-)", "error: io error when listing tests: Bad file descriptor (os error 9)\n"},
        {"stdout_full", R"("$@" >/dev/full)",
         "error: io error when listing tests: No space left on device (os error 28)\n"},
    };
    for (const Case& c : cases) {
        const fs::path report = dir_ / (std::string(c.label) + "_report");
        const fs::path gate = dir_ / (std::string(c.label) + "_gate");
        // GATE and SAMPLE_WAIT_GATE name the same file: the script creates it through the first,
        // and the waiting test looks for it through the second. Only the pipe script uses GATE.
        const ProcessOutput out = run_script(c.script, {"--test-threads", "2", "zz_"},
                                             {{"SAMPLE_HOLD_REPORT", report.string()},
                                              {"SAMPLE_WAIT_GATE", gate.string()},
                                              {"GATE", gate.string()}});
        // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default.
        // Status 101 with a message shows that the suite meets this as an ordinary write error.
        EXPECT_EQ(out.exit_code, 101) << c.label;
        EXPECT_EQ(out.stderr_bytes, c.error) << c.label;
        // When output fails from the first write, the run may stop before the holder has started,
        // and then there is no report to check.
        if (fs::exists(report)) {
            expect_holder_cleaned_up(report);
        }
        EXPECT_TRUE(leftovers().empty()) << c.label << testing::PrintToString(leftovers());
    }
    // A listing into a pipe that nobody reads is the same error. The pipe is
    // a FIFO whose only reader is closed before the suite starts.
    const ProcessOutput listed = run_script(
        R"(mkfifo "$FIFO" && exec 4<>"$FIFO" 5>"$FIFO" 4<&- && "$@" >&5)", {"--list"},
        {{"FIFO", (dir_ / "fifo").string()}});
    // Opening a FIFO only for writing waits for a reader, so the script first opens it both ways
    // as descriptor 4, then for writing as 5. Closing 4 removes the last reader and leaves 5 as a
    // broken pipe.
    EXPECT_EQ(listed.exit_code, 101);
    EXPECT_EQ(listed.stderr_bytes, "error: io error when listing tests: Broken pipe (os error 32)\n");
}

// With standard output closed, the log file the run opens first must not
// become descriptor 1 and take the report in its place.
TEST_F(Entry, AClosedStandardOutputIsNotTakenOverByTheLogFile) {
    const fs::path log = dir_ / "log";
    // A newly opened file gets the lowest free descriptor number, which is 1 when the suite starts
    // without standard output.
    const ProcessOutput out = run_script(R"("$@" >&-)", {"--logfile", log.string(), "--exact", "passes"});
    EXPECT_EQ(out.exit_code, 101);
    EXPECT_EQ(out.stderr_bytes, "error: io error when listing tests: Bad file descriptor (os error 9)\n");
    // The report opens with a line that begins with "running", so finding that word in the log
    // would mean the report was written there.
    EXPECT_EQ(read_file(log).find("running"), std::string::npos) << read_file(log);
}

// TEST_BACKTRACE: any text but "0" asks for a backtrace; "0", or a value
// that is not text, gives the hint instead.
TEST_F(Entry, BacktraceSettingValues) {
    struct Case {
        const char* value;
        bool backtrace;
    };
    // The byte FF cannot occur in UTF-8, so that value is treated as absent and turns backtraces
    // off, just as "0" does.
    const Case cases[] = {{"1", true}, {"full", true}, {"short", true}, {"0", false}, {"\xFF", false}};
    for (const Case& c : cases) {
        const ProcessOutput out = run({"--exact", "fails_with_message"}, {{"TEST_BACKTRACE", c.value}});
        EXPECT_EQ(out.exit_code, 101) << c.value;
        EXPECT_EQ(out.stdout_bytes.find("stack backtrace:\n") != std::string::npos, c.backtrace)
            << c.value << "\n" << out.stdout_bytes;
        // A failure shows either the frames or the hint, so this expectation is the exact opposite
        // of the one before.
        EXPECT_EQ(out.stdout_bytes.find("note: run with `TEST_BACKTRACE=1`") != std::string::npos, !c.backtrace)
            << c.value << "\n" << out.stdout_bytes;
    }
}

TEST_F(Entry, InterruptSignalsCleanUpAndKillBySameSignal) {
    // SIGQUIT (Ctrl-\) ends the run as the others do; no core file here.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const fs::path report = dir_ / ("report_" + std::to_string(sig));
        auto child = platform::ChildProcess::spawn(
            kSample, {"zz_holds", "--test-threads", "1"},
            {{"SAMPLE_HOLD_REPORT", report.string()}, {"TMPDIR", (dir_ / "tmp").string()}});
        ASSERT_TRUE(child.ok());
        // The holder writes its report in one call, once its tree and child exist.
        const auto reported = [&report] {
            std::error_code ec;
            const auto size = fs::file_size(report, ec);
            return !ec && size > 0;
        };
        for (int i = 0; i < 4000 && !reported(); ++i) ::usleep(5000);
        ASSERT_TRUE(reported()) << "the holder never started";
        ASSERT_EQ(::kill(child.value().pid(), sig), 0);
        auto out = child.value().collect();
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value().exit_code, -sig) << out.value().stderr_bytes;
        // The head of the line its test never ends, ended by the interrupt.
        EXPECT_EQ(out.value().stdout_bytes, "\nrunning 1 test\ntest zz_holds_tree_and_child ... \n");
        // And standard error names the test the interrupt cut short.
        EXPECT_EQ(out.value().stderr_bytes, "interrupted; tests still running: zz_holds_tree_and_child\n");
        expect_holder_cleaned_up(report);
        EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
        if (HasFailure()) return;  // the next signals would only repeat it, each after a wait
    }
}

}  // namespace
}  // namespace runner
