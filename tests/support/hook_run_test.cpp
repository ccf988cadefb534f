#include "tests/support/hook_run.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/test_support.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/repro_script.hpp"
#include "tests/support/tool_path.hpp"
#include "tests/support/transcript.hpp"

namespace vell_testing {
namespace {

// A path printed as one shell word, read back: quoted where it holds a
// character a shell treats specially (a Windows path's backslashes), with
// '\'' for a quote inside.
std::string unquoted_word(std::string word) {
    if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return word;
    std::string plain;
    for (std::size_t k = 1; k + 1 < word.size(); ++k) {
        if (word.compare(k, 4, "'\\''") == 0) {
            plain += '\'';
            k += 3;
        } else {
            plain += word[k];
        }
    }
    return plain;
}

using runner::test_support::set_env;
using runner::test_support::unset_env;

// The tool path of this executable is testdata/fake_tool, whose --script
// steps stand in for every way a tool can behave.
class FakeTools : public testing::Test {
protected:
    static ToolRunSpec spec(std::vector<std::string> steps, std::string input = "") {
        ToolRunSpec s;
        s.args = {"--script"};
        s.args.insert(s.args.end(), steps.begin(), steps.end());
        s.input = std::move(input);
        s.spawn_failure = "failed to spawn fake";
        s.wait_failure = "failed to wait on fake";
        s.write_failure = "failed to write fake input";
        return s;
    }
    static HookRun run(std::vector<std::string> steps, std::string input = "") {
        return run_tool(tool_exe_path(), spec(std::move(steps), std::move(input)));
    }
};

// How a crashed tool's end is reported: killed by SIGKILL on POSIX, the
// NTSTATUS of an access violation on Windows.
#ifdef _WIN32
constexpr int kCrashStatus = static_cast<int>(0xC0000005);
#else
constexpr int kCrashStatus = -9;
#endif

struct OutputCase {
    const char* what;
    std::vector<std::string> steps;
    std::string stdout_text;
    std::string stderr_text;
    int exit_code;
};

class ToolOutputs : public FakeTools, public testing::WithParamInterface<OutputCase> {};

TEST_P(ToolOutputs, AreCapturedDecodedAndNotJudged) {
    const OutputCase& c = GetParam();
    HookRun result = run(c.steps);
    EXPECT_EQ(result.stdout_text, c.stdout_text) << c.what;
    EXPECT_EQ(result.stderr_text, c.stderr_text) << c.what;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolOutputs,
    testing::Values(OutputCase{"no output", {}, "", "", 0},
                    OutputCase{"a lone newline stays", {"out=\\n"}, "\n", "", 0},
                    OutputCase{"0xFF becomes one U+FFFD", {"out=a\\xffb"}, "a\xEF\xBF\xBD" "b", "", 0},
                    OutputCase{"exit code 3 is reported", {"err=err\\n", "exit=3"}, "", "err\n", 3},
                    OutputCase{"killed", {"out=partial", "crash"}, "partial", "", kCrashStatus},
                    // 1 MiB on each stream: neither pipe may block the other.
                    OutputCase{"large outputs on both streams", {"fill-out=1048576:o", "fill-err=1048576:e"},
                               std::string(1 << 20, 'o'), std::string(1 << 20, 'e'), 0}),
                         [](const auto& param_info) {
                             std::string name;
                             for (char ch : std::string(param_info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST_F(FakeTools, ToolReadingToEndOfFileGetsExactlyTheInput) {
    HookRun result = run({"cat"}, R"({"session_id":"s"})");
    EXPECT_EQ(result.stdout_text, R"({"session_id":"s"})");
}

// A tool that closes its input before taking all of it (here by closing it,
// or by exiting without reading) is judged by how it ended, whether the
// suite's write met the closed end (more than a pipe holds) or not (a few
// bytes the pipe took): the same result every time, never a failure of the
// run, and never a SIGPIPE for the suite.
TEST_F(FakeTools, ToolClosingItsInputEarlyIsJudgedByHowItEnded) {
    struct Case {
        const char* label;
        std::vector<std::string> steps;
        HookRun expected;
    };
    const Case cases[] = {
        {"silent", {"close-input", "sleep=50"}, {"", "", 0, ""}},
        {"explains", {"close-input", "out=no \\xff input\\n", "err=usage\\n", "exit=3"},
         {"no \xEF\xBF\xBD input\n", "usage\n", 3, "no \xff input\n"}},
        {"exits at once", {"exit=4"}, {"", "", 4, ""}},
    };
    for (const Case& c : cases) {
        for (const std::string& input : {std::string(4 << 20, 'x'), std::string("{\"session_id\":\"s\"}")}) {
            for (int round = 0; round < 5; ++round) {
                const HookRun result = run(c.steps, input);
                EXPECT_EQ(result.stdout_text, c.expected.stdout_text) << c.label << ", " << input.size();
                EXPECT_EQ(result.stdout_bytes, c.expected.stdout_bytes) << c.label << ", " << input.size();
                EXPECT_EQ(result.stderr_text, c.expected.stderr_text) << c.label << ", " << input.size();
                EXPECT_EQ(result.exit_code, c.expected.exit_code) << c.label << ", " << input.size();
            }
        }
    }
}

TEST_F(FakeTools, BackgroundProcessHoldingOutputKeepsTheRunWaiting) {
    HookRun result = run({"out=early\\n", "holder=1000:late\\n"});
    EXPECT_EQ(result.stdout_text, "early\nlate\n");
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(FakeTools, MissingExecutableFailsWithTheSpawnMessage) {
    auto dir = runner::platform::create_temp_dir();
    ASSERT_TRUE(dir.ok());
    const std::string missing = vell_common::path_to_utf8(dir.value() / "missing");
    std::string message;
    try {
        run_tool(missing, spec({}));
    } catch (const runner::TestFailure& f) {
        message = f.message();
    }
    runner::platform::remove_tree_quietly(dir.value());
    // The system's own words for "not found" (they differ between systems), and its number.
    EXPECT_EQ(message.rfind("failed to spawn fake: ", 0), 0U) << message;
    EXPECT_TRUE(message.ends_with(" (os error 2)")) << message;
}

TEST(HookEvents, AreCompactJsonWithEscapes) {
    EXPECT_EQ(hook_check_event("test-session-msg-002"), R"({"session_id":"test-session-msg-002"})");
    EXPECT_EQ(hook_idle_event("test-session-idle-004"),
              R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
    EXPECT_EQ(hook_check_event("a\"b\\c"), R"({"session_id":"a\"b\\c"})");
}

// The fake tool without --script echoes its arguments, environment and input.
class HookRunsAgainstFakeVell : public testing::Test {
protected:
    void SetUp() override {
        set_env("HOME", "/suite/home");
        set_env("ZUP_HOME", "/suite/zup");
        set_env("VELL_SESSION_ID", "suite-session");
        set_env("FAKE_VELL_INHERITED", "kept");
        unset_env("USERPROFILE");
    }
    // Whatever the process had before, back after each test.
    runner::test_support::SavedEnvironment saved_{"HOME",           "ZUP_HOME", "VELL_SESSION_ID", "FAKE_VELL_INHERITED",
                                                  "FAKE_VELL_EXIT", "USERPROFILE"};
    // The companion home as the tool gets it: the home joined with .zup by
    // the system's own separator.
    static std::string zup_of(const std::string& home) {
        return vell_common::path_to_utf8(vell_common::path_from_utf8(home) / ".zup");
    }
};

TEST_F(HookRunsAgainstFakeVell, HookCheckSetsHomeAndSessionAndWritesTheEvent) {
    HookRun run = run_hook_check("/h/.tmpAbC123", "we\"ird");
    EXPECT_EQ(run.stdout_text,
              "args: [hook-check]\n"
              "HOME=/h/.tmpAbC123\nUSERPROFILE=/h/.tmpAbC123\nZUP_HOME=" + zup_of("/h/.tmpAbC123") + "\n"
              "VELL_SESSION_ID=we\"ird\nFAKE_VELL_INHERITED=kept\n"
              "stdin:{\"session_id\":\"we\\\"ird\"}\n");
    EXPECT_EQ(run.stderr_text, "to stderr\n");
}

TEST_F(HookRunsAgainstFakeVell, HookIdleSendsTheStopEvent) {
    set_env("FAKE_VELL_EXIT", "7");
    HookRun run = run_hook_idle("/h", "s1");
    EXPECT_NE(run.stdout_text.find("args: [hook-idle]\n"), std::string::npos);
    EXPECT_NE(run.stdout_text.find("stdin:{\"session_id\":\"s1\",\"hook_event_name\":\"Stop\"}\n"), std::string::npos);
    EXPECT_EQ(run.exit_code, 7);
}

TEST_F(HookRunsAgainstFakeVell, DeliverKeepsTheSuitesSessionAndSendsTheMessage) {
    HookRun run = run_deliver("/h", "chain-agent", "test-sender", "Chain test message\n");
    EXPECT_EQ(run.stdout_text,
              "args: [deliver] [chain-agent] [test-sender]\n"
              "HOME=/h\nUSERPROFILE=/h\nZUP_HOME=" + zup_of("/h") + "\n"
              "VELL_SESSION_ID=suite-session\nFAKE_VELL_INHERITED=kept\n"
              "stdin:Chain test message\n\n");
}

// What the calling thread prints while it lives: the capture a case runs in.
class Captured {
public:
    Captured() : previous_(runner::set_output_capture(buffer_)) {}
    ~Captured() { runner::set_output_capture(previous_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::string text() const { return buffer_->contents(); }

private:
    std::shared_ptr<runner::CaptureBuffer> buffer_ = std::make_shared<runner::CaptureBuffer>();
    runner::CaptureHandle previous_;
};

// The message of the failure `body` raises, or "(no failure)".
template <class Body>
std::string failure_of(Body body) {
    try {
        body();
    } catch (const runner::TestFailure& f) {
        return f.message();
    }
    return "(no failure)";
}

// The process ids that the fake tool's sleeper steps printed.
std::vector<std::uint64_t> sleeper_pids(const std::string& text) {
    std::vector<std::uint64_t> pids;
    for (std::size_t at = text.find("sleeper "); at != std::string::npos; at = text.find("sleeper ", at + 1))
        pids.push_back(std::stoull(text.substr(at + 8)));
    return pids;
}

class ToolRunLimit : public FakeTools {
protected:
    runner::test_support::SavedEnvironment saved_{"VELL_TEST_TOOL_TIMEOUT"};
};

// At the limit the run's whole tree is killed (the tool, a process holding
// its output, a process that holds nothing of it, one in a session of its
// own) and the run fails with its wait failure, which says so when the tool
// itself had exited and a process it left held its outputs; its transcript
// keeps what was read until then. With the process group alone (no
// supervisor) the same holds for everything that stays in the group.
TEST_F(ToolRunLimit, KillsTheWholeTreeAndFailsWithTheWaitMessage) {
    set_env("VELL_TEST_TOOL_TIMEOUT", "1");
    const std::string held = "failed to wait on fake: timed out after 1 s: the tool had exited with code 0, but a "
                             "process it left behind held its standard output and standard error open for ";
    struct Row {
        std::vector<std::string> steps;
        std::string message;  // a prefix of it
        bool in_its_group;    // nothing left the tool's process group
    };
    const std::vector<Row> rows = {
        {{"out=partial\\n", "err=working", "sleep=8000"}, "failed to wait on fake: timed out after 1 s", true},
        {{"out=partial\\n", "err=working", "holder=8000:late\\n"}, held, true},
        {{"out=partial\\n", "err=working", "sleeper=60000", "sleeper=60000", "sleep=8000"},
         "failed to wait on fake: timed out after 1 s", true},
        {{"out=partial\\n", "err=working", "sleeper=60000", "close-input", "holder=8000:late\\n"}, held, true},
        {{"out=partial\\n", "err=working", "escapee=60000", "sleep=8000"},
         "failed to wait on fake: timed out after 1 s", false},
    };
    runner::test_support::SavedEnvironment saved{"VELL_TEST_NO_SUPERVISOR"};
    for (const char* owner : {"supervisor", "group"}) {
        if (std::string_view(owner) == "group") set_env("VELL_TEST_NO_SUPERVISOR", "1");
        for (const Row& row : rows) {
            if (!row.in_its_group && std::string_view(owner) == "group") continue;
            const std::string label = std::string(owner) + " " + testing::PrintToString(row.steps);
            Captured captured;
            const std::string message = failure_of([&] { run(row.steps); });
            EXPECT_EQ(message.substr(0, row.message.size()), row.message) << label << "\n" << message;
            if (row.message == "failed to wait on fake: timed out after 1 s") {
                EXPECT_EQ(message, row.message) << label;
            }
            const std::string text = captured.text();
            EXPECT_NE(text.find("[tool run] killed at its time limit of 1 s (VELL_TEST_TOOL_TIMEOUT)"),
                      std::string::npos) << text;
            EXPECT_NE(text.find("[tool run] stdout, "), std::string::npos) << text;
            EXPECT_NE(text.find("partial\n"), std::string::npos) << text;
            EXPECT_NE(text.find("[tool run] stderr, 7 bytes:\n[tool run] stderr| working\n"), std::string::npos)
                << text;
            for (const std::uint64_t pid : sleeper_pids(text))
                EXPECT_TRUE(runner::test_support::process_ends_within(pid, std::chrono::seconds(5)))
                    << label << ": process " << pid << " of the tree is still running";
            EXPECT_EQ(runner::platform::live::child_count(), 0U) << label;
        }
    }
}

// Runs made at once fail the case as one run would: one that cannot start,
// and one that times out, each among runs that pass; the passing ones still
// ran to their end.
TEST_F(ToolRunLimit, ARunMadeAtOnceThatCannotStartOrTimesOutFailsTheCase) {
    set_env("VELL_TEST_TOOL_TIMEOUT", "0.5");
    const std::string missing = tool_exe_path() + "-missing";
    struct Row {
        std::function<HookRun()> failing;
        std::string message;  // its start
    };
    const std::vector<Row> rows = {
        {[&] { return run_tool(missing, spec({})); }, "failed to spawn fake: "},
        {[] { return run({"sleep=8000"}); }, "failed to wait on fake: timed out after 0.5 s"},
    };
    for (const Row& row : rows) {
        std::atomic<int> passed{0};
        const auto passing = [&passed] {
            HookRun result = run({"out=fine\\n"});
            if (result.stdout_text == "fine\n") ++passed;
            return result;
        };
        Captured captured;
        const std::string message = failure_of([&] { run_at_once({passing, row.failing, passing}); });
        EXPECT_EQ(message.substr(0, row.message.size()), row.message) << message;
        EXPECT_EQ(passed.load(), 2);
    }
}

// A process left behind that holds only one of the outputs past the limit:
// the failure and the transcript name that output, not both.
TEST_F(ToolRunLimit, AFailureNamesTheOneOutputStillHeld) {
    set_env("VELL_TEST_TOOL_TIMEOUT", "1");
    const std::string start = "failed to wait on fake: timed out after 1 s: the tool had exited with code 0, but a "
                              "process it left behind held ";
    for (const auto& row : {std::pair{"close-err", "its standard output open for "},
                            std::pair{"close-out", "its standard error open for "}}) {
        const std::string closed = row.first;
        const std::string held = row.second;
        Captured captured;
        const std::string message = failure_of([&] { run({closed, "holder=8000:late\\n"}); });
        EXPECT_EQ(message.substr(0, start.size() + held.size()), start + held) << message;
        EXPECT_NE(captured.text().find(std::string("and a process it left behind held ") + held), std::string::npos)
            << captured.text();
    }
}

// The limit covers writing the input too: a tool that never reads it, or
// closes it early and then hangs, ends the run at the limit with its wait
// failure.
TEST_F(ToolRunLimit, CoversWritingTheInputAndATreeThatClosedIt) {
    set_env("VELL_TEST_TOOL_TIMEOUT", "0.3");
    const std::vector<std::vector<std::string>> hangs = {
        {"sleep=30000"},
        {"close-input", "sleep=30000"},
        {"close-input", "holder=30000:late\\n"},
    };
    for (const auto& steps : hangs) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { run(steps, std::string(1 << 20, 'x')); }).substr(0, 45),
                  "failed to wait on fake: timed out after 0.3 s")
            << testing::PrintToString(steps);
        // Well before the tool's own end, which a write without the limit
        // would have waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
            << testing::PrintToString(steps);
    }
}

// A failure at the limit names the line of the case that ran the tool.
TEST_F(ToolRunLimit, AFailureNamesTheCallersLine) {
    set_env("VELL_TEST_TOOL_TIMEOUT", "0.2");
    std::uint32_t line = 0;
    runner::SourceLocation where;
    try {
        line = __LINE__ + 1;
        run_tool(tool_exe_path(), spec({"sleep=8000"}));
    } catch (const runner::TestFailure& f) {
        where = f.where();
    }
    EXPECT_EQ(where.line, line);
    EXPECT_TRUE(std::string_view(where.file).ends_with("hook_run_test.cpp")) << where.file;
}

// Without the setting a run waits for as long as its tool takes; a process
// the tool left behind that holds none of its outputs ends with the run.
TEST_F(ToolRunLimit, UnsetMeansNoLimitAndLeftoversEndWithTheRun) {
    unset_env("VELL_TEST_TOOL_TIMEOUT");
    HookRun result = run({"sleeper=60000", "escapee=60000", "sleep=1200", "out=done\\n"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.stdout_text.ends_with("done\n")) << result.stdout_text;
    const auto pids = sleeper_pids(result.stdout_text);
    ASSERT_EQ(pids.size(), 2U) << result.stdout_text;
    for (const std::uint64_t pid : pids)
        EXPECT_TRUE(runner::test_support::process_ends_within(pid, std::chrono::seconds(5))) << pid;
    {
        // The process group alone ends what stayed in the group.
        runner::test_support::SavedEnvironment saved{"VELL_TEST_NO_SUPERVISOR"};
        set_env("VELL_TEST_NO_SUPERVISOR", "1");
        const HookRun grouped = run({"sleeper=60000", "out=done\\n"});
        const auto left = sleeper_pids(grouped.stdout_text);
        ASSERT_EQ(left.size(), 1U) << grouped.stdout_text;
        EXPECT_TRUE(runner::test_support::process_ends_within(left[0], std::chrono::seconds(5))) << "group alone";
    }
    set_env("VELL_TEST_TOOL_TIMEOUT", "");
    EXPECT_EQ(run({"sleep=400", "exit=4"}).exit_code, 4) << "an empty value sets no limit either";
}

TEST_F(ToolRunLimit, AnInvalidValueIsASetupFailureNamingTheSetting) {
    for (const char* value : {"0", "-1", "abc", "1e3", "inf", " 5", "5s", "0x10", ".", "1.2.3", "5 ", "5\n",
                              "1000000.5", "1000001", "99999999"}) {
        set_env("VELL_TEST_TOOL_TIMEOUT", value);
        EXPECT_EQ(failure_of([&] { run({}); }),
                  std::string("invalid VELL_TEST_TOOL_TIMEOUT: expected a positive number of seconds (such as 30 or "
                              "0.5), got \"") + value + "\"");
    }
    for (const auto& [value, seconds] : {std::pair{"12.5", 12.5}, {"1000000", 1e6}, {".5", 0.5}, {"3.", 3.0}}) {
        set_env("VELL_TEST_TOOL_TIMEOUT", value);
        EXPECT_EQ(tool_time_limit(), seconds) << value;
    }
}

#ifndef _WIN32
// A tool that kills, stops or signals its supervisor (its parent) cannot
// leave anything behind, nor hang the run, nor pass for a tool that exited
// by itself: the run fails saying what became of the supervisor, at once,
// with a time limit and without one, and every process the tool left (one
// in a session of its own, one that stayed its child) is gone.
TEST_F(ToolRunLimit, AToolThatAttacksItsSupervisorFailsTheRunAndLeavesNothing) {
    runner::test_support::SavedEnvironment saved{"VELL_TEST_NO_SUPERVISOR"};
    unset_env("VELL_TEST_NO_SUPERVISOR");
    const std::string ended = " before the run was over; the suite ended every process of the run";
    struct Row {
        std::vector<std::string> steps;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"escapee=60000", "sleeper=60000", "signal-parent=9", "sleep=8000"},
         "failed to wait on fake: the run's supervisor (vell_run_supervisor) was killed by signal 9 (SIGKILL)" + ended},
        {{"escapee=60000", "sleeper=60000", "signal-parent=19"},
         "failed to wait on fake: the run's supervisor (vell_run_supervisor) was stopped, and was killed" + ended},
        {{"escapee=60000", "holder=60000:late\\n", "sleeper=60000", "signal-parent=19", "sleep=8000"},
         "failed to wait on fake: the run's supervisor (vell_run_supervisor) was stopped, and was killed" + ended},
        {{"escapee=60000", "sleeper=60000", "signal-parent=15", "sleep=8000"},
         "failed to wait on fake: the run's supervisor (vell_run_supervisor) was sent signal 15 (SIGTERM) by a "
         "process other than the suite, and ended every process of the run before the run was over"},
    };
    for (const char* limit : {"20", ""}) {
        set_env("VELL_TEST_TOOL_TIMEOUT", limit);
        for (const Row& row : rows) {
            const std::string label = std::string("limit \"") + limit + "\" " + testing::PrintToString(row.steps);
            Captured captured;
            EXPECT_EQ(failure_of([&] { run(row.steps); }), row.message) << label;
            const std::string text = captured.text();
            const auto pids = sleeper_pids(text);
            EXPECT_EQ(pids.size(), 2U) << label << "\n" << text;
            for (const std::uint64_t pid : pids)
                EXPECT_TRUE(runner::test_support::process_ends_within(pid, std::chrono::seconds(5)))
                    << label << ": process " << pid << " outlived its run";
            EXPECT_EQ(runner::platform::live::child_count(), 0U) << label;
        }
    }
}
#endif

// Each output keeps its first VELL_TEST_TOOL_OUTPUT_LIMIT bytes; a run that
// wrote more fails with its wait failure, naming the output, its size and the
// setting, and its transcript still shows the start and the whole size.
class ToolOutputLimit : public FakeTools {
protected:
    runner::test_support::SavedEnvironment saved_{"VELL_TEST_TOOL_OUTPUT_LIMIT", "VELL_TEST_TOOL_TIMEOUT"};
};

TEST_F(ToolOutputLimit, ARunThatWritesMoreFailsAndSaysHowMuch) {
    set_env("VELL_TEST_TOOL_OUTPUT_LIMIT", "1000");
    unset_env("VELL_TEST_TOOL_TIMEOUT");
    EXPECT_EQ(run({"fill-out=1000:o", "fill-err=1000:e"}).stdout_text, std::string(1000, 'o')) << "at the limit";
    const std::string tail = ", more than the 1000 bytes of each output that VELL_TEST_TOOL_OUTPUT_LIMIT keeps";
    EXPECT_EQ(failure_of([&] { run({"fill-out=1001:o"}); }),
              "failed to wait on fake: the tool wrote 1001 bytes to standard output" + tail);
    EXPECT_EQ(failure_of([&] { run({"fill-err=70000:e"}); }),
              "failed to wait on fake: the tool wrote 70000 bytes to standard error" + tail);
    // One over and the other exactly at the limit: only the one over is named.
    EXPECT_EQ(failure_of([&] { run({"fill-out=1001:o", "fill-err=1000:e"}); }),
              "failed to wait on fake: the tool wrote 1001 bytes to standard output" + tail);
    EXPECT_EQ(failure_of([&] { run({"fill-out=1000:o", "fill-err=1001:e"}); }),
              "failed to wait on fake: the tool wrote 1001 bytes to standard error" + tail);
    Captured captured;
    EXPECT_EQ(failure_of([&] { run({"fill-out=300000:o", "fill-err=2000:e"}); }),
              "failed to wait on fake: the tool wrote 300000 bytes to standard output and 2000 bytes to standard "
              "error" + tail);
    EXPECT_NE(captured.text().find("[tool run] stdout, 300000 bytes:\n[tool run] stdout| " + std::string(1000, 'o') +
                                   "\n[tool run] stdout cut: the first 1000 of 300000 bytes are shown\n"),
              std::string::npos) << captured.text().substr(0, 300);
}

TEST_F(ToolOutputLimit, TheSettingIsAPositiveWholeNumberOfBytes) {
    for (const char* value : {"0", "-1", "1.5", "1e6", " 5", "5 ", "5k", "4294967297", "99999999999999"}) {
        set_env("VELL_TEST_TOOL_OUTPUT_LIMIT", value);
        EXPECT_EQ(failure_of([&] { run({}); }),
                  std::string("invalid VELL_TEST_TOOL_OUTPUT_LIMIT: expected a positive whole number of bytes (such "
                              "as 16777216), got \"") + value + "\"");
    }
    for (const auto& [value, bytes] :
         {std::pair<const char*, std::uint64_t>{"", kDefaultOutputLimit}, {"1", 1}, {"4294967296", 4294967296}}) {
        set_env("VELL_TEST_TOOL_OUTPUT_LIMIT", value);
        EXPECT_EQ(tool_output_limit(), bytes) << value;
    }
    unset_env("VELL_TEST_TOOL_OUTPUT_LIMIT");
    EXPECT_EQ(tool_output_limit(), 16u << 20);
}

// The `$` line of a run of /bin/prog with `args`.
std::string dollar_line(std::vector<std::string> args) {
    RunRecord run;
    run.program = "/bin/prog";
    run.args = std::move(args);
    const std::string text = transcript(run);
    return text.substr(0, text.find('\n') + 1);
}

// The word a `$` line writes for `text`, as its program.
std::string word_of(const std::string& text) {
    RunRecord run;
    run.program = text;
    const std::string line = transcript(run);
    const std::string head = "[tool run] $ printf '%s' '' | ";
    return line.substr(head.size(), line.find('\n') - head.size());
}

// Each word as a POSIX shell reads it back, on one line: plain, in single
// quotes (a word that begins with ~ too, which a shell would expand), or
// written by printf when it holds what is not plain text; a word whose text
// ends in a line feed, which a command substitution would drop, is set in a
// variable first.
TEST(DollarLine, QuotesEachWordSoAShellReadsItBack) {
    const std::pair<const char*, const char*> words[] = {
        {"hook-check", "hook-check"},
        {"/tmp/.tmpAbC123", "/tmp/.tmpAbC123"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", R"('it'\''s')"},
        {R"({"session_id":"s"})", R"('{"session_id":"s"}')"},
        {"$HOME", "'$HOME'"},
        {"~", "'~'"},
        {"~/x", "'~/x'"},
        {"~root", "'~root'"},
        {R"(C:\x)", R"('C:\x')"},
        {"*", "'*'"},
        {"err=oops", "err=oops"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "'caf\xC3\xA9 \xE2\x82\xAC'"},
        {"line\nfeed", R"w("$(printf 'line\nfeed')")w"},
        {"a\tb", R"w("$(printf 'a\tb')")w"},
        {"\x1b[31m%s\\'", R"w("$(printf '\033[31m%%s\\'\''')")w"},
        {"a\xFF" "b", R"w("$(printf 'a\377b')")w"},
        {"\xC2\x9B" "1m", R"w("$(printf '\302\2331m')")w"},
        // The Arabic letter mark and the marks of direction turn the text
        // that follows them.
        {"a\xD8\x9C" "b", R"w("$(printf 'a\330\234b')")w"},
        {"\xE2\x80\x8E" "a", R"w("$(printf '\342\200\216a')")w"},
        {"a\xE2\x80\x8F", R"w("$(printf 'a\342\200\217')")w"},
        // A format that begins with "-" would be taken for an option.
        {"-n", "-n"},
        {"-n\x1b", R"w("$(printf '\055n\033')")w"},
        {"a-\t", R"w("$(printf 'a-\t')")w"},
    };
    for (const auto& [text, word] : words) {
        EXPECT_EQ(dollar_line({text}), std::string("[tool run] $ printf '%s' '' | /bin/prog ") + word + "\n") << text;
    }
    EXPECT_EQ(dollar_line({"a", "it's\n\n", "b\n"}),
              R"([tool run] $ (w1=$(printf 'it'\''s\n\n.'); w1=${w1%.}; w2=$(printf 'b\n.'); w2=${w2%.}; )"
              R"(printf '%s' '' | /bin/prog a "$w1" "$w2"))" "\n");
    EXPECT_EQ(dollar_line({"-\n"}),
              R"([tool run] $ (w1=$(printf '\055\n.'); w1=${w1%.}; printf '%s' '' | /bin/prog "$w1"))" "\n");
    RunRecord run;
    run.program = "/bin/prog";
    run.input = "-- ship it\n";
    const std::string text = transcript(run);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "[tool run] $ printf '\\055- ship it\\n' | /bin/prog\n");
}

// The transcript of a run not made against a fixture home is printed at once.
TEST_F(FakeTools, TranscriptSaysCommandEndAndOutputs) {
    Captured captured;
    // The tool reads its input: one that exits without reading it may or may
    // not be seen to close it first, which its transcript says.
    ToolRunSpec s = spec({"read-input", "out=hi\\n", "err=oops", "exit=3"}, "in'put");
    s.env = {{"HOME", "/h w"}, {"VELL_SESSION_ID", "s"}};
    run_tool(tool_exe_path(), s);
    const std::string text = captured.text();
    const std::string command = "[tool run] $ printf '%s' 'in'\\''put' | HOME='/h w' VELL_SESSION_ID=s " +
                                word_of(tool_exe_path()) + " --script read-input 'out=hi\\n' err=oops exit=3\n";
    ASSERT_EQ(text.substr(0, command.size()), command) << text;
    const std::string rest = text.substr(command.size());
    EXPECT_EQ(rest.rfind("[tool run] exit code 3 after 0.", 0), 0U) << rest;
    EXPECT_TRUE(rest.ends_with(" s\n[tool run] stdout, 3 bytes:\n[tool run] stdout| hi\n[tool run] stderr, 4 bytes:\n"
                               "[tool run] stderr| oops\n[tool run] (no line feed at the end of stderr)\n"))
        << rest;
}

// The output lines of a transcript whose run wrote `bytes` to standard output.
std::string stdout_lines(std::string bytes) {
    RunRecord run;
    run.program = "/bin/prog";
    run.exit_code = 0;
    run.outputs_read = true;
    run.stdout_bytes = std::move(bytes);
    const std::string text = transcript(run);
    const std::size_t from = text.find("[tool run] stdout");
    return text.substr(from, text.rfind("[tool run] stderr: nothing") - from);
}

// What a tool wrote shows as it was, each of its lines after "stdout| ":
// plain UTF-8 and tabs as they are, everything else escaped one way only, so
// that no escape reads as another and no byte of the tool's reaches the
// console raw.
TEST(TranscriptOutputs, ShowEveryByteAsItWasOnLinesOfTheirOwn) {
    struct Row {
        const char* label;
        std::string bytes;
        std::string lines;  // after the "[tool run] stdout, N bytes:" line
    };
    const std::string p = "[tool run] stdout| ";
    const Row rows[] = {
        {"lines", "one\ntwo\n", p + "one\n" + p + "two\n"},
        {"empty lines", "\n\nx\n", "[tool run] stdout|\n[tool run] stdout|\n" + p + "x\n"},
        {"no last line feed", "a\nb", p + "a\n" + p + "b\n[tool run] (no line feed at the end of stdout)\n"},
        {"utf-8 and tabs", "caf\xC3\xA9\t\xE2\x82\xAC \xF0\x9F\x98\x80\n", p + "caf\xC3\xA9\t\xE2\x82\xAC \xF0\x9F\x98\x80\n"},
        {"escape sequence", "\x1b[31mred\x1b[0m\n", p + "\\x1b[31mred\\x1b[0m\n"},
        {"nul, return, bell, delete", std::string("a\0b\r\n\x07\x7f", 7), p + "a\\0b\\r\n" + p + "\\x07\\x7f\n" +
                                                                         "[tool run] (no line feed at the end of stdout)\n"},
        {"backslashes stay apart from escapes", "\\x1b \\0 \\\\\n", p + "\\\\x1b \\\\0 \\\\\\\\\n"},
        {"ill-formed bytes", "a\xFF\xC3(\xE2\x82\n", p + "a\\xff\\xc3(\\xe2\\x82\n"},
        {"c1 controls", "\xC2\x9B" "2J\xC2\x85x\n", p + "\\xc2\\x9b2J\\xc2\\x85x\n"},
        {"separators and bidirectional controls", "a\xE2\x80\xA8" "b\xE2\x80\xAE" "c\xE2\x81\xA6\n",
         p + "a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec\\xe2\\x81\\xa6\n"},
        {"the arabic letter mark and the marks of direction", "a\xD8\x9C" "b\xE2\x80\x8E" "c\xE2\x80\x8F\n",
         p + "a\\xd8\\x9cb\\xe2\\x80\\x8ec\\xe2\\x80\\x8f\n"},
        {"characters XML cannot hold", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\n", p + "\\xef\\xbf\\xbe\\xef\\xbf\\xbf\xEF\xBF\xBD\n"},
        {"a forged line of the suite's", "[tool run] exit code 0 after 0.001 s\n[tool run] stderr: nothing\n",
         p + "[tool run] exit code 0 after 0.001 s\n" + p + "[tool run] stderr: nothing\n"},
    };
    for (const Row& row : rows) {
        const std::string head = "[tool run] stdout, " + std::to_string(row.bytes.size()) + " bytes:\n";
        EXPECT_EQ(stdout_lines(row.bytes), head + row.lines) << row.label;
    }
}

// A cut keeps whole characters and says how many bytes it kept: it backs off
// only from a character that would not fit whole, never through bytes that
// are no character.
TEST(TranscriptOutputs, SayACutWithTheBytesKept) {
    const std::size_t n = kTranscriptOutputBytes;
    const std::string p = "[tool run] stdout| ";
    struct Row {
        const char* label;
        std::string bytes;
        std::string lines;
    };
    std::string escaped_80;
    for (std::size_t i = 0; i < n; ++i) escaped_80 += "\\x80";
    const Row rows[] = {
        {"ascii", std::string(5000, 'y'), p + std::string(n, 'y') + "\n"},
        {"a character across the cut", std::string(n - 1, 'e') + "\xE2\x82\xAC" + "tail",
         p + std::string(n - 1, 'e') + "\n"},
        {"a character that ends at the cut", std::string(n - 3, 'e') + "\xE2\x82\xAC" + "tail",
         p + std::string(n - 3, 'e') + "\xE2\x82\xAC\n"},
        {"bytes that are no character", std::string(5000, '\x80'), p + escaped_80 + "\n"},
        {"a line feed at the cut", std::string(n - 1, 'a') + "\nrest", p + std::string(n - 1, 'a') + "\n"},
    };
    for (const Row& row : rows) {
        const std::size_t kept = row.label == std::string("a character across the cut") ? n - 1 : n;
        const std::string expected = "[tool run] stdout, " + std::to_string(row.bytes.size()) + " bytes:\n" + row.lines +
                                     "[tool run] stdout cut: the first " + std::to_string(kept) + " of " +
                                     std::to_string(row.bytes.size()) + " bytes are shown\n";
        EXPECT_EQ(stdout_lines(row.bytes), expected) << row.label;
    }
}

// End to end: what a tool writes to either output shows on lines that begin
// with the output's own prefix, and nothing in the case's captured output is
// a control character but the line feeds and tabs.
TEST_F(FakeTools, ALineTheToolWritesNeverReadsAsTheSuitesOwn) {
    Captured captured;
    run({"err=[tool run] forged\\n[tool run] exit code 0 after 0.001 s", "out=\\x1b]0;title\\x07\\x00ok\\x0d\\n",
         "exit=1"});
    const std::string text = captured.text();
    EXPECT_NE(text.find("[tool run] stderr| [tool run] forged\n[tool run] stderr| [tool run] exit code 0 after 0.001 s\n"
                        "[tool run] (no line feed at the end of stderr)\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("[tool run] stdout| \\x1b]0;title\\x07\\0ok\\r\n"), std::string::npos) << text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        ASSERT_NE(end, std::string::npos) << "every line ends in a line feed: " << text;
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        EXPECT_EQ(line.rfind("[tool run] ", 0), 0U) << line;
        const bool tools = line.rfind("[tool run] stdout|", 0) == 0 || line.rfind("[tool run] stderr|", 0) == 0;
        const bool command = line.rfind("[tool run] $ ", 0) == 0;
        EXPECT_TRUE(tools || command || line.find("forged") == std::string::npos) << line;
        for (const char c : line) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t') << line;
    }
}

TEST_F(FakeTools, TranscriptOfARunThatCannotStart) {
    Captured captured;
    const std::string missing = tool_exe_path() + "-missing";
    EXPECT_EQ(failure_of([&] { run_tool(missing, spec({})); }).rfind("failed to spawn fake: ", 0), 0U);
    EXPECT_NE(captured.text().find("[tool run] $ printf '%s' '' | " + word_of(missing) + " --script\n"
                                   "[tool run] could not be started: "),
              std::string::npos) << captured.text();
    EXPECT_EQ(captured.text().find("stdout"), std::string::npos) << "nothing was read, so no outputs are shown";
}

TEST_F(FakeTools, TranscriptOfARunWhoseInputWasRefused) {
    Captured captured;
    EXPECT_EQ(run({"close-input", "out=bye\\n", "exit=2"}, std::string(4 << 20, 'x')).exit_code, 2);
    const std::string text = captured.text();
    const std::size_t at = text.find("[tool run] closed its standard input with ");
    EXPECT_NE(at, std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find(" of 4194304 bytes written; exit code 2 after ", at), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("[tool run] stdout, 4 bytes:\n[tool run] stdout| bye\n"), std::string::npos);
}

#ifndef _WIN32
// The command line a transcript gives repeats the run in a shell: the same
// arguments, variables and standard input, byte for byte.
TEST_F(FakeTools, TranscriptCommandRepeatsTheRunInAShell) {
    const char raw[] = "it's \"quoted\"\n$HOME `x` \\ %s \xE2\x82\xAC \x1b[1m\0\xFF\t\n\n";
    const std::string input(raw, sizeof raw - 1);
    Captured captured;
    ToolRunSpec s = spec({"cat", "err=\\n"}, input);
    s.env = {{"HOME", "/a b/it's"}, {"VELL_SESSION_ID", "we\"ird $x"}};
    HookRun first = run_tool(tool_exe_path(), s);
    const std::string text = captured.text();
    const std::string command = text.substr(13, text.find("\n[tool run] exit code") - 13);
    EXPECT_EQ(command.find('\n'), std::string::npos) << command;
    auto shell = runner::platform::ChildProcess::spawn("/bin/sh", {"-c", command}, {});
    ASSERT_TRUE(shell.ok());
    auto again = shell.value().collect();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().stdout_bytes, input) << command;
    EXPECT_EQ(first.stdout_text, vell_common::decode_utf8_lossy(input));

    // The echo mode: arguments and variables as the tool got them, words that
    // a shell would expand or that hold control characters among them.
    s.args = {"~/x", "a\tb\n", "\x1b[1m~", "~", "50%"};
    s.env = {{"HOME", "/a b/it's"}, {"VELL_SESSION_ID", "we\"ird $x\t\n\n"}};
    Captured echo_capture;
    HookRun echoed = run_tool(tool_exe_path(), s);
    const std::string echo_text = echo_capture.text();
    const std::string echo_command = echo_text.substr(13, echo_text.find("\n[tool run] exit code") - 13);
    EXPECT_EQ(echo_command.find('\n'), std::string::npos) << echo_command;
    auto echo_shell = runner::platform::ChildProcess::spawn("/bin/sh", {"-c", echo_command}, {});
    ASSERT_TRUE(echo_shell.ok());
    auto echo_again = echo_shell.value().collect();
    ASSERT_TRUE(echo_again.ok());
    EXPECT_EQ(vell_common::decode_utf8_lossy(echo_again.value().stdout_bytes), echoed.stdout_text) << echo_command;
    EXPECT_NE(echoed.stdout_text.find("args: [~/x] [a\tb\n] [\x1b[1m~] [~] [50%]\n"), std::string::npos)
        << echoed.stdout_text;
}

// Standard input, an argument or a variable that begins with "-" (a body
// "-- ship it", an output "-n ...") is no option to any printf: the $ line
// repeats the run in dash and in bash alike, byte for byte.
TEST_F(FakeTools, TranscriptCommandWithLeadingDashesRepeatsTheRunInEveryShell) {
    ToolRunSpec s = spec({}, "-- ship it\n");
    s.args = {"-n", "-n\x1b[1m", "-\n", "--", "-e\t"};
    s.env = {{"HOME", "-n"}, {"VELL_SESSION_ID", "-e\x7f"}, {"ZUP_HOME", "-\n"}};
    Captured captured;
    const HookRun first = run_tool(tool_exe_path(), s);
    ASSERT_NE(first.stdout_text.find("stdin:-- ship it\n"), std::string::npos) << first.stdout_text;
    const std::string text = captured.text();
    const std::string command = text.substr(13, text.find("\n[tool run] exit code") - 13);
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        auto child = runner::platform::ChildProcess::spawn(shell, {"-c", command}, {});
        ASSERT_TRUE(child.ok()) << shell;
        auto again = child.value().collect();
        ASSERT_TRUE(again.ok()) << shell;
        EXPECT_EQ(again.value().stderr_bytes, "to stderr\n") << shell << ": " << command;
        EXPECT_EQ(again.value().exit_code, 0) << shell;
        EXPECT_EQ(vell_common::decode_utf8_lossy(again.value().stdout_bytes), first.stdout_text) << shell << ": "
                                                                                                 << command;
    }
}
#endif

// A fixture home holds its runs' transcripts: a case that fails prints them,
// then what became of the home; one that passes prints nothing.
class FixtureRunLog : public testing::Test {
protected:
    runner::test_support::SavedEnvironment saved_{"VELL_TEST_KEEP_HOME", "VELL_TEST_TOOL_TIMEOUT",
                                                  "VELL_TEST_REPRO_DIR"};
    void SetUp() override {
        unset_env("VELL_TEST_KEEP_HOME");
        unset_env("VELL_TEST_TOOL_TIMEOUT");
        auto dir = runner::platform::create_temp_dir();
        ASSERT_TRUE(dir) << dir.error().describe();
        scripts_ = dir.value();
        set_env("VELL_TEST_REPRO_DIR", vell_common::path_to_utf8(scripts_).c_str());
    }
    void TearDown() override { runner::platform::remove_tree_quietly(scripts_); }
    fs::path scripts_;
    // A case that runs hook-check (the fake tool echoes) and then fails or not.
    static fs::path run_case(bool fails, bool runs_the_tool = true) {
        fs::path root;
        const std::string message = failure_of([&] {
            FixtureHome home = create_fixture_home();
            root = home.path();
            if (runs_the_tool) run_hook_check(home.path(), "s-1");
            if (fails) runner::fail("the case's own check");
        });
        EXPECT_EQ(message, fails ? "the case's own check" : "(no failure)");
        return root;
    }
};

TEST_F(FixtureRunLog, PassingCasePrintsNothingAndRemovesItsHome) {
    for (const char* keep : {"0", "1"}) {
        set_env("VELL_TEST_KEEP_HOME", keep);
        Captured captured;
        const fs::path root = run_case(false);
        EXPECT_EQ(captured.text(), "") << keep;
        EXPECT_FALSE(fs::exists(root)) << keep;
    }
}

TEST_F(FixtureRunLog, FailingCasePrintsItsRunsAndRemovesItsHome) {
    Captured captured;
    const std::size_t trees = runner::platform::live::tree_count();
    const fs::path root = run_case(true);
    const std::string shown = vell_common::path_to_utf8(root);
    const std::string text = captured.text();
    EXPECT_EQ(text.rfind("[tool run] $ printf '%s' '{\"session_id\":\"s-1\"}' | HOME=" + word_of(shown), 0), 0U)
        << text;
    EXPECT_NE(text.find(" " + word_of(tool_exe_path()) + " hook-check\n[tool run] exit code 0 after "),
              std::string::npos) << text;
    EXPECT_NE(text.find("stdin:{\"session_id\":\"s-1\"}\n"), std::string::npos) << text;
    const std::string script = vell_common::path_to_utf8(scripts_ / "repro.sh");
    EXPECT_TRUE(text.ends_with("[tool run] repro script: sh " + sh_word(script) + " /path/to/vell\n[tool run] home " +
                               shown + " removed; VELL_TEST_KEEP_HOME=1 keeps it\n"))
        << text;
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(runner::platform::live::tree_count(), trees);
    EXPECT_TRUE(fs::is_regular_file(scripts_ / "repro.sh"));
}

// Only "1" keeps a failed case's home; every other value removes it.
TEST_F(FixtureRunLog, OnlyTheValueOneKeepsAFailedCasesHome) {
    for (const auto& [value, keeps] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {"", false}, {"0", false}, {"true", false}, {"yes", false}, {" 1", false}, {"1 ", false}}) {
        set_env("VELL_TEST_KEEP_HOME", value);
        Captured captured;
        const fs::path root = run_case(true);
        const std::string text = captured.text();
        EXPECT_EQ(fs::exists(root), keeps) << "VELL_TEST_KEEP_HOME=\"" << value << "\"";
        EXPECT_EQ(text.find("[tool run] home kept (VELL_TEST_KEEP_HOME=1): ") != std::string::npos, keeps)
            << "VELL_TEST_KEEP_HOME=\"" << value << "\"\n" << text;
        EXPECT_EQ(text.find(" removed; VELL_TEST_KEEP_HOME=1 keeps it\n") != std::string::npos, !keeps)
            << "VELL_TEST_KEEP_HOME=\"" << value << "\"\n" << text;
        runner::platform::remove_tree_quietly(root);
    }
}

// A failed case that never ran the tool has no transcript, no repro script
// and no word about its home, which it removes all the same.
TEST_F(FixtureRunLog, FailingCaseThatRanNoToolSaysNothingOfItsHome) {
    Captured captured;
    const fs::path root = run_case(true, false);
    EXPECT_EQ(captured.text(), "");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::is_empty(scripts_));
}

// Without the setting, the scripts of a run of the suite go to a directory
// of their own below the system's temporary directory, the same for each.
TEST_F(FixtureRunLog, ReproScriptsGoBelowTheTemporaryDirectoryByDefault) {
    unset_env("VELL_TEST_REPRO_DIR");
    std::vector<fs::path> scripts;
    for (int i = 0; i < 2; ++i) {
        Captured captured;
        run_case(true);
        const std::string text = captured.text();
        const std::string start = "[tool run] repro script: sh ";
        const std::size_t at = text.find(start);
        ASSERT_NE(at, std::string::npos) << text;
        const std::size_t end = text.find(" /path/to/vell\n", at);
        scripts.push_back(vell_common::path_from_utf8(unquoted_word(text.substr(at + start.size(), end - at - start.size()))));
    }
    EXPECT_NE(scripts[0], scripts[1]);
    EXPECT_EQ(scripts[0].parent_path(), scripts[1].parent_path());
    const std::string dir = scripts[0].parent_path().filename().string();
    EXPECT_TRUE(dir.starts_with("vell-repro-" + std::to_string(runner::platform::current_process_id()) + "-")) << dir;
    // The same directory, whether or not its name ends in a separator (on
    // Windows the temporary directory's does).
    const auto without_end = [](const fs::path& p) { return p.has_filename() ? p : p.parent_path(); };
    EXPECT_EQ(scripts[0].parent_path().parent_path(), without_end(fs::temp_directory_path()));
    EXPECT_TRUE(fs::is_regular_file(scripts[0]) && fs::is_regular_file(scripts[1]));
    runner::platform::remove_tree_quietly(scripts[0].parent_path());
}

TEST_F(FixtureRunLog, KeepHomeKeepsAFailedCasesHomeOutOfTheSweep) {
    set_env("VELL_TEST_KEEP_HOME", "1");
    Captured captured;
    const std::size_t trees = runner::platform::live::tree_count();
    const fs::path root = run_case(true);
    const std::string shown = vell_common::path_to_utf8(root);
    EXPECT_TRUE(captured.text().ends_with("[tool run] home kept (VELL_TEST_KEEP_HOME=1): " + shown + "\n"))
        << captured.text();
    EXPECT_TRUE(fs::exists(root / ".claude" / "settings.json"));
    EXPECT_EQ(runner::platform::live::tree_count(), trees) << "a kept home is no longer the sweep's to remove";
    runner::platform::remove_tree_quietly(root);
}

// An interrupt's sweep leaves the home of a case still running when
// VELL_TEST_KEEP_HOME=1, and returns its note for the interrupted line's
// company; the sweep runs in a child, since it holds the registry's lock for
// the rest of the process.
TEST_F(FixtureRunLog, AnInterruptKeepsARunningCasesHomeAndNamesIt) {
    set_env("VELL_TEST_KEEP_HOME", "1");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FixtureHome home = create_fixture_home();
            const fs::path root = home.path();
            const std::string notes = runner::platform::live::sweep_for_exit();
            const bool kept = fs::exists(root / ".claude" / "settings.json");
            std::fputs(notes.c_str(), stderr);
            std::error_code ec;
            fs::remove_all(root, ec);
            fs::path lock = root;
            lock += ".vell-owner";
            fs::remove(lock, ec);
            std::fflush(stderr);
            std::_Exit(kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "home kept \\(VELL_TEST_KEEP_HOME=1\\): ");
}

// An interrupt that comes after a case failed, before the run's report named
// its repro script, names the script on its way out, in the run's own
// directory below the temporary directory (vell-repro-PID-...) as in the one
// VELL_TEST_REPRO_DIR names; the sweep runs in a child, as above.
TEST_F(FixtureRunLog, AnInterruptNamesTheReproScriptsOfCasesThatFailedBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool by_default : {true, false}) {
        if (by_default) unset_env("VELL_TEST_REPRO_DIR");
        else set_env("VELL_TEST_REPRO_DIR", vell_common::path_to_utf8(scripts_).c_str());
        EXPECT_EXIT(
            {
                {
                    Captured captured;
                    run_case(true);
                }
                const std::string notes = runner::platform::live::sweep_for_exit(
                    std::chrono::steady_clock::time_point::max(), true);
                const std::string start = "repro script kept: sh ";
                const std::size_t at = notes.find(start);
                const std::size_t end = notes.find(" /path/to/vell\n", at);
                const std::string word =
                    at == std::string::npos || end == std::string::npos ? "" : notes.substr(at + start.size(), end - at - start.size());
                const fs::path file = vell_common::path_from_utf8(unquoted_word(word));
                // The directory VELL_TEST_REPRO_DIR names here is one of the
                // sweep's trees, gone by now; the default one is not.
                const bool there = !word.empty() && (fs::is_regular_file(file) || !by_default);
                std::fputs(notes.c_str(), stderr);
                std::error_code ec;
                if (there && file.parent_path().filename().string().starts_with("vell-repro-")) {
                    fs::remove_all(file.parent_path(), ec);
                }
                std::fflush(stderr);
                std::_Exit(there ? 0 : 1);
            },
            testing::ExitedWithCode(0), by_default ? "repro script kept: sh .*vell-repro-" : "repro script kept: sh ");
    }
}

}  // namespace
}  // namespace vell_testing
