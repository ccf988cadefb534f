// Console reports and the run log, driven with small synthetic registries
// into a temporary file.

#include "runner/console.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner/platform/test_support.hpp"

#include "common/test_files.hpp"

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/console_lock.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/reporters/pretty_reporter.hpp"
#include "runner/reporters/terse_reporter.hpp"

namespace runner {
namespace {

using vell_common::testing::read_file;
using vell_common::testing::tree;

namespace fs = std::filesystem;

void passes() {}
void prints_and_passes() { print("hello from a passing test\n"); }
void fails() {
    print("some output\n");
    fail("it broke");
}
void fails_quietly() { fail("quiet"); }
// The byte FF never occurs in valid UTF-8. The space after it also ends the hex escape, which
// would otherwise swallow the b of "byte" as another digit.
void prints_invalid_utf8_and_fails() {
    print("bad \xFF byte\n");
    fail("invalid");
}
// Stays set for the rest of the process once the function has run, until a test clears it.
bool never_called_ran = false;
void never_called() { never_called_ran = true; }

// Fills in the same source position for every entry, so that two entries differ only in name,
// function and ignore flag.
TestDescriptor entry(const char* name, TestFn fn, bool ignore = false) {
    TestDescriptor d;
    d.name = name;
    d.run = fn;
    d.ignore = ignore;
    d.source_path = "runner/console_test.cpp";
    d.start_line = d.end_line = 1;
    d.start_col = 1;
    d.end_col = 2;
    return d;
}

// Failure reports carry a process-wide thread number and, once per process,
// a hint; both vary with test order, so they are normalised away.
std::string normalise(std::string text) {
    // The suite time has two decimals and the time of a single test three, so this pattern and the
    // last one cannot take each other's text.
    text = std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in X.XXs");
    // Replaces the thread number and the source position together. [^\n]* keeps the match on one
    // line, and the message on the next line is left for the test to compare.
    text = std::regex_replace(text, std::regex("' \\([0-9]+\\) panicked at [^\n]*:\n"), "' (N) panicked at F:\n");
    // Removes the line with its line feed, so a report with the hint and one without it come out
    // equal.
    text = std::regex_replace(text, std::regex("note: run with `TEST_BACKTRACE=1`[^\n]*\n"), "");
    text = std::regex_replace(text, std::regex("<[0-9]+\\.[0-9]{3}s>"), "<T>");
    return text;
}

// Gives each test a temporary directory, an output file in it and a config to adjust before
// calling run or list. Reports go through a plain descriptor to that file, and output() reads the
// file back by its path.
class Console : public testing::Test {
protected:
    void SetUp() override {
        auto made = platform::create_temp_dir();
        ASSERT_TRUE(made.ok());
        dir_ = made.value();
        out_path_ = dir_ / "out";
        fd_ = test_support::open_for_writing(out_path_);
        ASSERT_GE(fd_, 0);
        // One slot makes tests end in the order of their entries, which the exact comparisons
        // below rely on. Tests about several slots raise it.
        config_.test_threads = 1;
        // Needed for tests whose bodies print or fail: their text has to end up in the report's
        // stdout blocks. TearDown takes the hooks out again, so they do not outlast the test.
        install_capture_hooks();
    }
    void TearDown() override {
        remove_capture_hooks();
        ::close(fd_);
        platform::remove_tree_quietly(dir_);
    }

    std::string output() const { return read_file(out_path_); }
    // Truncating does not move the file offset. Without the seek, the next run would write at the
    // old position and leave a gap of zero bytes before its report.
    void clear_output() const {
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    }

    // Makes a new sink on the same descriptor each time, so a second run in one test continues
    // after the first one's text unless clear_output comes between them.
    IoResult<bool> run(const std::vector<TestDescriptor>& entries, bool tty = false) {
        return detail::console_run_with(config_, entries, terminal::ConsoleSink::plain_fd(fd_), tty);
    }
    IoStatus list(const std::vector<TestDescriptor>& entries) {
        return detail::console_listing_with(config_, entries, terminal::ConsoleSink::plain_fd(fd_));
    }

    RunConfig config_;
    fs::path dir_, out_path_;
    int fd_ = -1;
};

TEST_F(Console, PrettySerialRunWithFailuresAndIgnored) {
    auto verdict = run({entry("a_passes", passes), entry("b_fails", fails), entry("c_ignored", passes, true),
                        entry("d_quiet", fails_quietly)});
    // A failing test is not an error of the run: ok() says that the reports could be written, and
    // value() holds the verdict, false here because of b_fails and d_quiet.
    ASSERT_TRUE(verdict.ok());
    EXPECT_FALSE(verdict.value());
    // Each block holds what the test printed, followed by its panic report. The ignored test adds
    // to the count but has no block and no name under "failures:".
    EXPECT_EQ(normalise(output()),
              "\nrunning 4 tests\n"
              "test a_passes ... ok\n"
              "test b_fails ... FAILED\n"
              "test c_ignored ... ignored\n"
              "test d_quiet ... FAILED\n"
              "\nfailures:\n"
              "\n"
              "---- b_fails stdout ----\n"
              "some output\n"
              "\nthread 'b_fails' (N) panicked at F:\nit broke\n"
              "\n"
              "---- d_quiet stdout ----\n"
              "\nthread 'd_quiet' (N) panicked at F:\nquiet\n"
              "\n"
              "\nfailures:\n"
              "    b_fails\n"
              "    d_quiet\n"
              "\ntest result: FAILED. 1 passed; 2 failed; 1 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");
}

TEST_F(Console, PassingRunOfOneTestAndAnEmptyRun) {
    auto one = run({entry("only", passes)});
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(one.value());
    EXPECT_EQ(normalise(output()),
              "\nrunning 1 test\ntest only ... ok\n"
              "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");
    clear_output();
    // The filter matches no entry, so the one test moves to "1 filtered out". A run of nothing
    // still has a true verdict, since no test failed.
    config_.filters = {"nothing matches"};
    auto none = run({entry("only", passes)});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value());
    EXPECT_EQ(normalise(output()),
              "\nrunning 0 tests\n"
              "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; finished in X.XXs\n\n");
}

TEST_F(Console, ShuffleSeedIsAnnounced) {
    config_.shuffle_seed = 42;
    ASSERT_TRUE(run({entry("a", passes), entry("b", passes)}).ok());
    // The 41 characters are the blank line, the whole "running" line and "test ". The comparison
    // stops before the first name, which depends on the shuffled order.
    EXPECT_EQ(output().substr(0, 41), "\nrunning 2 tests (shuffle seed: 42)\ntest ");
}

TEST_F(Console, SeveralSlotsWriteWholeLinesOnCompletion) {
    config_.test_threads = 4;
    ASSERT_TRUE(run({entry("a", passes), entry("b", passes), entry("c", passes)}).ok());
    std::istringstream lines(output());
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Two lines of heading (one of them empty), three results, an empty line, the summary and a
    // last empty line make eight.
    ASSERT_EQ(got.size(), 8u) << output();
    // Elements 2 to 4 are the results. They are sorted before the comparison because with four
    // slots the tests may end in any order; a line mixed from two tests would still show.
    std::vector<std::string> results(got.begin() + 2, got.begin() + 5);
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"test a ... ok", "test b ... ok", "test c ... ok"}));
}

TEST_F(Console, ShowOutputAddsSuccessesBeforeFailures) {
    config_.show_output = true;
    ASSERT_TRUE(run({entry("loud", prints_and_passes), entry("quiet", passes), entry("zfail", fails_quietly)}).ok());
    // Only "loud" has a block, as "quiet" printed nothing, but both passing tests are listed by
    // name.
    const std::string out = normalise(output());
    const std::string successes =
        "\nsuccesses:\n\n---- loud stdout ----\nhello from a passing test\n\n\nsuccesses:\n    loud\n    quiet\n";
    // Fatal, because the position compared in the next line means something only if the section
    // was found.
    ASSERT_NE(out.find(successes), std::string::npos) << out;
    EXPECT_LT(out.find(successes), out.find("\nfailures:\n"));
}

TEST_F(Console, InvalidCapturedBytesShowAsReplacementCharacters) {
    ASSERT_TRUE(run({entry("bad", prints_invalid_utf8_and_fails)}).ok());
    // EF BF BD is U+FFFD in UTF-8, standing in for the single byte FF. The text needs no
    // normalising, since the match ends before the panic report with its thread number.
    EXPECT_NE(output().find("---- bad stdout ----\nbad \xEF\xBF\xBD byte\n"), std::string::npos);
}

TEST_F(Console, BenchModeIgnoresEveryTest) {
    // Entries are then reported as ignored although their own ignore flag is false, and their
    // functions are not called. An ignored test does not fail the run, so the verdict stays true.
    config_.run_test_entries = false;
    auto verdict = run({entry("a", never_called), entry("b", never_called)});
    ASSERT_TRUE(verdict.ok());
    EXPECT_TRUE(verdict.value());
    EXPECT_FALSE(never_called_ran);
    EXPECT_EQ(normalise(output()),
              "\nrunning 2 tests\ntest a ... ignored\ntest b ... ignored\n"
              "\ntest result: ok. 0 passed; 0 failed; 2 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");
}

TEST_F(Console, TerseProgressAndFailureLines) {
    config_.format = OutputFormat::Terse;
    std::vector<TestDescriptor> entries;
    const char* names[] = {"t1", "t2", "t3", "t4", "t5"};
    for (const char* n : names) entries.push_back(entry(n, passes));
    entries.push_back(entry("t6_fails", fails_quietly));
    entries.push_back(entry("t7", passes));
    entries.push_back(entry("t8", passes, true));
    ASSERT_TRUE(run(entries).ok());
    // The failure closes the row of five dots with "5/8" and takes a line of its own. After it, t7
    // gives a dot and t8 an i; the line feed before "failures:" ends that row, so no empty line
    // follows it.
    EXPECT_EQ(normalise(output()),
              "\nrunning 8 tests\n"
              "..... 5/8\n"
              "t6_fails --- FAILED\n"
              ".i"
              "\nfailures:\n\n---- t6_fails stdout ----\n\nthread 't6_fails' (N) panicked at F:\nquiet\n\n"
              "\nfailures:\n    t6_fails\n"
              "\ntest result: FAILED. 6 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");
}

// The count after the dots is every result shown so far, failures included,
// and a failure line always starts a line of its own.
TEST_F(Console, TerseProgressCountsEveryResultBeforeAFailureLine) {
    struct Case {
        const char* label;
        const char* outcomes;  // one letter per test: p passes, f fails
        const char* progress;  // what comes between "running" and the failures section
    };
    // In pfpf the first failure closes one dot with "1/4". The dot of t2 starts a new row, which
    // the next failure closes with "3/4": t0, t1 and t2 are counted, the failed t1 among them.
    // With no dots open, as for t0 in fp or t3 in ppff, a failure writes no count.
    const Case cases[] = {
        {"failure_after_one_dot", "pfpf", ". 1/4\nt1 --- FAILED\n. 3/4\nt3 --- FAILED\n"},
        {"failure_first", "fp", "t0 --- FAILED\n."},
        {"failures_back_to_back", "ppff", ".. 2/4\nt2 --- FAILED\nt3 --- FAILED\n"},
    };
    config_.format = OutputFormat::Terse;
    for (const Case& c : cases) {
        std::vector<TestDescriptor> entries;
        std::vector<std::string> names;
        const std::string outcomes = c.outcomes;
        names.reserve(outcomes.size());
        // All names are made before the second loop takes a c_str(), so no growth of the vector
        // can move a string whose pointer has been handed out.
        for (std::size_t i = 0; i < outcomes.size(); ++i) names.push_back("t" + std::to_string(i));
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            entries.push_back(entry(names[i].c_str(), outcomes[i] == 'f' ? fails_quietly : passes));
        clear_output();
        ASSERT_TRUE(run(entries).ok()) << c.label;
        const std::string text = output();
        const std::string head = "\nrunning " + std::to_string(outcomes.size()) + " tests\n";
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        ASSERT_EQ(text.rfind(head, 0), 0U) << c.label << ": " << text;
        // Cuts out what lies between the heading and the line feed before "failures:". Every case
        // has at least one failing test, so that section is expected in each.
        EXPECT_EQ(text.substr(head.size(), text.find("\nfailures:") - head.size()), c.progress) << c.label;
    }
}

// The names under the second "failures:" heading are sorted byte-wise, while
// the output blocks before them keep the order the tests ended in.
TEST_F(Console, OutcomeSectionNamesAreSortedAndBlocksKeepCompletionOrder) {
    // Brings in the successes section too, so the sorting is checked in both lists with one run.
    config_.show_output = true;
    ASSERT_TRUE(run({entry("z_fails", fails_quietly), entry("a_passes", prints_and_passes),
                     entry("M_fails", fails_quietly), entry("b_fails", fails_quietly), entry("B_passes", passes)})
                    .ok());
    const std::string text = normalise(output());
    // The blocks follow the order of the entries, z, M, b, because the fixture runs them in one
    // slot.
    EXPECT_LT(text.find("---- z_fails stdout"), text.find("---- M_fails stdout")) << text;
    EXPECT_LT(text.find("---- M_fails stdout"), text.find("---- b_fails stdout")) << text;
    // In byte order capitals come before small letters, hence M before b here and B_passes before
    // a_passes below.
    EXPECT_NE(text.find("\nfailures:\n    M_fails\n    b_fails\n    z_fails\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nsuccesses:\n    B_passes\n    a_passes\n"), std::string::npos) << text;
}

TEST_F(Console, TerseListsNoTimeLimitFailuresWhilePrettyDoes) {
    TimeOptions timing;
    // The function itself passes; with this option, going over the limit is what turns its result
    // into a failure.
    timing.fail_on_excess = true;
    timing.integration = {Duration(0), Duration(0)};  // every test is over its limit
    config_.timing = timing;
    config_.format = OutputFormat::Terse;
    ASSERT_TRUE(run({entry("slow", passes)}).ok());
    // The terse report counts the failure and prints both headings, but with no name under them
    // and no time on the result line.
    EXPECT_EQ(normalise(output()),
              "\nrunning 1 test\nslow --- FAILED\n"
              "\nfailures:\n\nfailures:\n"
              "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");

    clear_output();
    config_.format = OutputFormat::Pretty;
    ASSERT_TRUE(run({entry("slow", passes)}).ok());
    // The pretty report gives the cause and the time on the result line, and lists the name in a
    // section headed for time limits.
    EXPECT_EQ(normalise(output()),
              "\nrunning 1 test\ntest slow ... FAILED (time limit exceeded) <T>\n"
              "\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    slow\n"
              "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in X.XXs\n\n");
}

TEST_F(Console, ListingCountsItsEntries) {
    ASSERT_TRUE(list({entry("a", passes), entry("b", passes)}).ok());
    // The empty line before the totals belongs to a listing with entries: the empty listing below
    // starts directly with "0 tests".
    EXPECT_EQ(output(), "a: test\nb: test\n\n2 tests, 0 benchmarks\n");
    clear_output();
    config_.filters = {"zzz"};
    ASSERT_TRUE(list({entry("a", passes)}).ok());
    EXPECT_EQ(output(), "0 tests, 0 benchmarks\n");
    clear_output();
    config_.filters.clear();
    config_.format = OutputFormat::Terse;
    ASSERT_TRUE(list({entry("only", passes)}).ok());
    // The terse listing ends after its entries, without totals.
    EXPECT_EQ(output(), "only: test\n");
}

TEST_F(Console, RunLogHasOneLinePerResultWithTimesWhenTimed) {
    config_.logfile = (dir_ / "run.log").string();
    // Default options are enough to have tests timed. The ignored test did not run, so its log
    // line has no time.
    config_.timing = TimeOptions{};
    ASSERT_TRUE(run({entry("a", passes), entry("b", fails_quietly), entry("c", passes, true)}).ok());
    EXPECT_EQ(normalise(read_file(dir_ / "run.log")), "ok a <T>\nfailed b <T>\nignored c\n");

    config_.timing.reset();
    ASSERT_TRUE(list({entry("a", passes), entry("b", passes)}).ok());
    // The listing used the same path, and the lines of the run are gone: opening the log empties
    // an existing file.
    EXPECT_EQ(read_file(dir_ / "run.log"), "test a\ntest b\n");
}

// What a tool run started by a test would inherit: the log file of the run
// must not be among it (nor any other descriptor the runner opened for
// itself), so the set is the same as before the run.
std::set<int> g_inheritable_during_run;
// Set from the existence of the file at g_log_path, not from a look at its descriptor. The
// directory is new for each test, so a file there was made by the run in progress.
bool g_log_open_during_run = false;
std::filesystem::path g_log_path;
// Runs as the body of a test, without arguments or a result, so it takes the path from a global
// and leaves its findings in globals for the calling test to check.
void records_inheritable_descriptors() {
    g_inheritable_during_run = test_support::inheritable_descriptors();
    g_log_open_during_run = std::filesystem::exists(g_log_path);
}

TEST_F(Console, ToolRunsDoNotInheritTheRunLog) {
    g_log_path = dir_ / "run.log";
    config_.logfile = g_log_path.string();
    // Taken with the fixture's output file already open, so that descriptor cannot make a
    // difference between the two sets.
    const std::set<int> before = test_support::inheritable_descriptors();
    ASSERT_TRUE(run({entry("lists", records_inheritable_descriptors)}).ok());
    // Shows that the log had been created by the time the set was recorded; without that, equal
    // sets would prove nothing about the log.
    ASSERT_TRUE(g_log_open_during_run);
    EXPECT_EQ(g_inheritable_during_run, before);
}

TEST(RunLog, LinesForEveryOutcome) {
    TestCompletion c;
    c.desc.name = "t";
    // None of these rows has a time set. The third shows that the message comes before the name
    // and keeps its line break, so that entry covers two lines.
    const std::pair<TestOutcome, const char*> rows[] = {
        {TestOutcome::ok(), "ok t\n"},
        {TestOutcome::failed(), "failed t\n"},
        {TestOutcome::failed_with_message("two\nlines"), "failed: two\nlines t\n"},
        {TestOutcome::ignored(), "ignored t\n"},
        {TestOutcome::time_limit_failed(), "failed (time limit exceeded) t\n"},
    };
    for (const auto& [outcome, line] : rows) {
        c.outcome = outcome;
        EXPECT_EQ(detail::run_log_line(c), line);
    }
    c.outcome = TestOutcome::ok();
    // 125 ms is printed as seconds with three decimals.
    c.exec_time = std::chrono::milliseconds(125);
    EXPECT_EQ(detail::run_log_line(c), "ok t <0.125s>\n");
}

TEST_F(Console, UnwritableLogEndsTheRunBeforeAnyTest) {
    // The parent directory does not exist, so creating the file fails with
    // no_such_file_or_directory.
    config_.logfile = (dir_ / "missing-dir" / "run.log").string();
    // Cleared first, so that a call made by an earlier test in this process is not taken for one
    // made here.
    never_called_ran = false;
    auto verdict = run({entry("a", never_called)});
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(never_called_ran);
    // Not even the "running" line is there, because the log is opened before the run sends its
    // first event.
    EXPECT_EQ(output(), "");
}

TEST_F(Console, OutputErrorEndsTheRun) {
    // By default, writing to a pipe without a reader raises SIGPIPE, which would end the whole
    // test process instead of giving an error to check.
    test_support::ignore_broken_pipe_signal();
    int fds[2];
    ASSERT_EQ(test_support::make_pipe(fds), 0);
    // With the reading end closed before the run, writes to the other end fail with broken_pipe
    // from the first one on.
    test_support::close_fd(fds[0]);
    never_called_ran = false;
    auto verdict = detail::console_run_with(config_, std::vector<TestDescriptor>{entry("a", never_called)},
                                            terminal::ConsoleSink::plain_fd(fds[1]), false);
    test_support::close_fd(fds[1]);
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error().code, std::errc::broken_pipe);
    // The error came while the reports before the test were being written, so the run ended
    // without calling its function.
    EXPECT_FALSE(never_called_ran);
}

// Keeps what every report wrote and checks, before each write and at the
// end, that the console's note of an open line agrees with those bytes.
class LineCheckingTerminal : public terminal::TerminalHandle {
public:
    // Both pointers refer to variables of the test. The run takes over the terminal with its sink,
    // so results kept in the object itself would be out of the test's reach afterwards.
    LineCheckingTerminal(std::string* written, int* disagreements) : written_(written), disagreements_(disagreements) {}
    IoStatus write_all(std::string_view bytes) override {
        // Checked before the new bytes are added: at this point the note must already cover
        // everything written earlier. The last write has no successor, so the test checks once
        // more after the run.
        if (!agrees(*written_)) ++*disagreements_;
        written_->append(bytes);
        return {};
    }
    IoStatus flush() override { return {}; }
    // Colour calls succeed without adding bytes, so written holds only the text of the report,
    // also in the coloured rows.
    IoResult<bool> set_foreground(std::uint8_t) override { return true; }
    IoResult<bool> reset() override { return true; }
    static bool agrees(const std::string& written) {
        // Nothing written counts as no open line, and back() must not be called on an empty
        // string.
        return platform::stdout_line_open() == (!written.empty() && written.back() != '\n');
    }

private:
    std::string* written_;
    int* disagreements_;
};

// What an interrupt needs to end a line the report left open: whether one is
// open, noted under the console lock with every piece each format writes,
// coloured or not, serial or not, through failures and sections.
TEST_F(Console, EveryReportKeepsTheNoteOfAnOpenLine) {
    struct Row {
        const char* label;
        OutputFormat format;
        std::uint64_t threads;
        bool colour;
    };
    const Row rows[] = {
        {"pretty_serial", OutputFormat::Pretty, 1, true}, {"pretty_threads", OutputFormat::Pretty, 2, false},
        {"terse", OutputFormat::Terse, 1, true},           {"terse_threads", OutputFormat::Terse, 3, false},
        {"json", OutputFormat::Json, 2, false},            {"junit", OutputFormat::Junit, 1, false},
    };
    for (const Row& row : rows) {
        // Text without a line feed at its end, given to the note as well, makes both sides start
        // out agreeing on an open line, whatever the row before left behind.
        std::string written = "opened by an earlier writer";
        platform::note_stdout_written(written);
        int disagreements = 0;
        RunConfig config;
        config.format = row.format;
        config.test_threads = row.threads;
        config.color = row.colour ? ColorChoice::Always : ColorChoice::Never;
        // Adds the successes section, so that its pieces are checked too.
        config.show_output = true;
        auto terminal = std::make_unique<LineCheckingTerminal>(&written, &disagreements);
        const auto verdict = detail::console_run_with(
            config,
            std::vector<TestDescriptor>{entry("a", passes), entry("b", prints_and_passes), entry("c", fails),
                                        entry("d", passes, true), entry("e", passes)},
            terminal::ConsoleSink::with_handle(std::move(terminal)), false);
        ASSERT_TRUE(verdict.ok()) << row.label;
        if (!LineCheckingTerminal::agrees(written)) ++disagreements;
        EXPECT_EQ(disagreements, 0) << row.label << ": " << written;
    }
    // The note is shared by the whole process. Ending it with a line feed leaves later tests with
    // no open line.
    platform::note_stdout_written("\n");
}

TEST(Colour, ChoiceFollowsTheOptionCaptureAndTerminal) {
    RunConfig c;
    // A new config has the automatic choice, as this line and the next show: the answer follows
    // the terminal alone while output is captured.
    EXPECT_TRUE(use_colour_for(c, true));
    EXPECT_FALSE(use_colour_for(c, false));
    c.nocapture = true;
    EXPECT_FALSE(use_colour_for(c, true));
    c.color = ColorChoice::Always;
    // Always wins although nocapture is still set and there is no terminal.
    EXPECT_TRUE(use_colour_for(c, false));
    c.color = ColorChoice::Never;
    // With nocapture off and a terminal present, the automatic choice would say yes, so the false
    // below comes from Never alone.
    c.nocapture = false;
    EXPECT_FALSE(use_colour_for(c, true));
}

TEST_F(Console, AlwaysColourWithoutATerminalDescriptionWritesPlainBytes) {
    config_.color = ColorChoice::Always;
    // The sink is chosen as for a real run, from an environment whose TERM
    // names no description that exists.
    const auto env = [this](const std::string& name) -> std::optional<std::string> {
        if (name == "TERM") return "no-such-terminal";
        // Both search variables point into the test's own directory, where no terminfo has been
        // made, so they cannot lead to an entry for that name.
        if (name == "TERMINFO") return (dir_ / "terminfo").string();
        if (name == "TERMINFO_DIRS") return (dir_ / "terminfo").string();
        return std::nullopt;
    };
    auto sink = terminal::ConsoleSink::choose(env, fd_);
    // The expected value comes from test support because it depends on the platform; the bytes
    // compared below must be plain in either case.
    ASSERT_EQ(sink.is_terminal(), test_support::kTerminalHandleAlwaysExists);
    // Always makes the reporter ask for colour although the terminal argument is false. What is
    // tested is that the sink turns those requests into no bytes.
    ASSERT_TRUE(detail::console_run_with(config_, std::vector<TestDescriptor>{entry("a", passes), entry("b", fails_quietly)},
                                         std::move(sink), false)
                    .ok());
    const std::string coloured = normalise(output());
    clear_output();
    config_.color = ColorChoice::Never;
    ASSERT_TRUE(run({entry("a", passes), entry("b", fails_quietly)}).ok());
    // The second run has colour switched off, so its report is the plain text the first must match
    // exactly. The escape character is then looked for separately.
    EXPECT_EQ(coloured, normalise(output()));
    EXPECT_EQ(coloured.find('\x1b'), std::string::npos);
}

// A terminal that writes its colour calls as readable markers.
class MarkingTerminal : public terminal::TerminalHandle {
public:
    // The string belongs to the test and must outlive the reporter that owns this terminal.
    explicit MarkingTerminal(std::string* out) : out_(out) {}
    IoStatus write_all(std::string_view bytes) override {
        out_->append(bytes);
        return {};
    }
    IoStatus flush() override { return {}; }
    // std::to_string takes the small integer as a number, so colour 2 appears as "{2}" and not as
    // a control character.
    IoResult<bool> set_foreground(std::uint8_t c) override {
        *out_ += "{" + std::to_string(c) + "}";
        return true;
    }
    IoResult<bool> reset() override {
        *out_ += "{/}";
        return true;
    }

private:
    std::string* out_;
};

TEST(Colour, WordsAndTimesAreColouredByOutcomeAndLimits) {
    std::string out;
    TimeOptions timing;
    // The first value is the warning limit and the second the critical one, as the expected
    // colours of the times below show.
    timing.integration = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    // The third argument says that tests overlap, so report_result writes the whole line, name
    // included, with no report_test_start before it.
    reporters::PrettyReporter pretty(terminal::ConsoleSink::with_handle(std::make_unique<MarkingTerminal>(&out)), true,
                                     true, timing);
    RunConfig config;
    RunTally tally(config);
    TestDescriptor d;
    d.name = "t";
    ASSERT_TRUE(pretty.report_result(d, TestOutcome::ok(), std::chrono::milliseconds(100), "", tally).ok());
    ASSERT_TRUE(pretty.report_result(d, TestOutcome::ok(), std::chrono::milliseconds(500), "", tally).ok());
    ASSERT_TRUE(pretty.report_result(d, TestOutcome::failed(), std::chrono::milliseconds(1000), "", tally).ok());
    ASSERT_TRUE(pretty.report_result(d, TestOutcome::ignored(), std::nullopt, "", tally).ok());
    // Both limits include their own value: 500 ms already has colour 3 and 1000 ms colour 1, while
    // 100 ms stays plain. The word is coloured by the outcome alone, so an ok at 500 ms keeps
    // colour 2.
    EXPECT_EQ(out,
              "test t ... {2}ok{/} <0.100s>\n"
              "test t ... {2}ok{/}{3} <0.500s>{/}\n"
              "test t ... {1}FAILED{/}{1} <1.000s>{/}\n"
              "test t ... {3}ignored{/}\n");

    out.clear();
    // Built with colour off, so the dot must come without markers although this terminal would
    // write them.
    reporters::TerseReporter terse(terminal::ConsoleSink::with_handle(std::make_unique<MarkingTerminal>(&out)), false);
    ASSERT_TRUE(terse.report_result(d, TestOutcome::ok(), std::nullopt, "", tally).ok());
    EXPECT_EQ(out, ".");
}

}  // namespace
}  // namespace runner
