#include "tests/support/hook_run.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/path_text.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/test_support.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tool_path.hpp"
#include "tests/support/transcript.hpp"

namespace hook_chain {
namespace {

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
        {"silent", {"close-input", "sleep=50"}, {"", "", 0}},
        {"explains", {"close-input", "out=no \\xff input\\n", "err=usage\\n", "exit=3"},
         {"no \xEF\xBF\xBD input\n", "usage\n", 3}},
        {"exits at once", {"exit=4"}, {"", "", 4}},
    };
    for (const Case& c : cases) {
        for (const std::string& input : {std::string(4 << 20, 'x'), std::string("{\"session_id\":\"s\"}")}) {
            for (int round = 0; round < 5; ++round) {
                const HookRun result = run(c.steps, input);
                EXPECT_EQ(result.stdout_text, c.expected.stdout_text) << c.label << ", " << input.size();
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
            EXPECT_NE(text.find("[tool run] stderr, 7 bytes:\nworking\n"), std::string::npos) << text;
            for (const std::uint64_t pid : sleeper_pids(text))
                EXPECT_TRUE(runner::test_support::process_ends_within(pid, std::chrono::seconds(5)))
                    << label << ": process " << pid << " of the tree is still running";
            EXPECT_EQ(runner::platform::live::child_count(), 0U) << label;
        }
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
    Captured captured;
    EXPECT_EQ(failure_of([&] { run({"fill-out=300000:o", "fill-err=2000:e"}); }),
              "failed to wait on fake: the tool wrote 300000 bytes to standard output and 2000 bytes to standard "
              "error" + tail);
    EXPECT_NE(captured.text().find("[tool run] stdout, 300000 bytes:\n" + std::string(1000, 'o') +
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

TEST(ShellWords, QuoteWhatAShellWouldReadOtherwise) {
    const std::pair<const char*, const char*> cases[] = {
        {"hook-check", "hook-check"},      {"/tmp/.tmpAbC123", "/tmp/.tmpAbC123"},
        {"", "''"},                        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},            {"{\"session_id\":\"s\"}", "'{\"session_id\":\"s\"}'"},
        {"$HOME", "'$HOME'"},              {"line\nfeed", "'line\nfeed'"},
        {"C:\\x", "'C:\\x'"},              {"*", "'*'"}, {"err=oops", "err=oops"},
    };
    for (const auto& [text, word] : cases) EXPECT_EQ(shell_word(text), word) << text;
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
                                shell_word(tool_exe_path()) + " --script read-input 'out=hi\\n' err=oops exit=3\n";
    ASSERT_EQ(text.substr(0, command.size()), command) << text;
    const std::string rest = text.substr(command.size());
    EXPECT_EQ(rest.rfind("[tool run] exit code 3 after 0.", 0), 0U) << rest;
    EXPECT_TRUE(rest.ends_with(" s\n[tool run] stdout, 3 bytes:\nhi\n[tool run] stderr, 4 bytes:\noops\n"
                               "[tool run] (no line feed at the end of stderr)\n"))
        << rest;
}

TEST_F(FakeTools, TranscriptCutsLongOutputsVisibly) {
    Captured captured;
    run({"fill-out=5000:y", "out=\\xe2\\x82\\xac", "fill-err=4095:e", "err=\\xe2\\x82\\xac"});
    const std::string text = captured.text();
    EXPECT_NE(text.find("[tool run] stdout, 5003 bytes:\n" + std::string(kTranscriptOutputBytes, 'y') +
                        "\n[tool run] stdout cut: the first 4096 of 5003 bytes are shown\n"),
              std::string::npos) << text;
    // A character is never cut in two.
    EXPECT_NE(text.find("[tool run] stderr, 4098 bytes:\n" + std::string(4095, 'e') +
                        "\n[tool run] stderr cut: the first 4095 of 4098 bytes are shown\n"),
              std::string::npos) << text;
}

TEST_F(FakeTools, TranscriptOfARunThatCannotStart) {
    Captured captured;
    const std::string missing = tool_exe_path() + "-missing";
    EXPECT_EQ(failure_of([&] { run_tool(missing, spec({})); }).rfind("failed to spawn fake: ", 0), 0U);
    EXPECT_NE(captured.text().find("[tool run] $ printf '%s' '' | " + shell_word(missing) + " --script\n"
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
    EXPECT_NE(text.find("[tool run] stdout, 4 bytes:\nbye\n"), std::string::npos);
}

#ifndef _WIN32
// The command line a transcript gives repeats the run in a shell: the same
// arguments, variables and standard input, byte for byte.
TEST_F(FakeTools, TranscriptCommandRepeatsTheRunInAShell) {
    const std::string input = "it's \"quoted\"\n$HOME `x` \\ \xE2\x82\xAC\n";
    Captured captured;
    ToolRunSpec s = spec({"cat", "err=\\n"}, input);
    s.env = {{"HOME", "/a b/it's"}, {"VELL_SESSION_ID", "we\"ird $x"}};
    HookRun first = run_tool(tool_exe_path(), s);
    const std::string text = captured.text();
    const std::string command = text.substr(13, text.find("\n[tool run] exit code") - 13);
    auto shell = runner::platform::ChildProcess::spawn("/bin/sh", {"-c", command}, {});
    ASSERT_TRUE(shell.ok());
    auto again = shell.value().collect();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().stdout_bytes, input) << command;
    EXPECT_EQ(first.stdout_text, input);

    s.args = {};  // the echo mode: arguments and variables as the tool got them
    Captured echo_capture;
    HookRun echoed = run_tool(tool_exe_path(), s);
    const std::string echo_text = echo_capture.text();
    const std::string echo_command = echo_text.substr(13, echo_text.find("\n[tool run] exit code") - 13);
    auto echo_shell = runner::platform::ChildProcess::spawn("/bin/sh", {"-c", echo_command}, {});
    ASSERT_TRUE(echo_shell.ok());
    auto echo_again = echo_shell.value().collect();
    ASSERT_TRUE(echo_again.ok());
    EXPECT_EQ(echo_again.value().stdout_bytes, echoed.stdout_text) << echo_command;
}
#endif

// A fixture home holds its runs' transcripts: a case that fails prints them,
// then what became of the home; one that passes prints nothing.
class FixtureRunLog : public testing::Test {
protected:
    runner::test_support::SavedEnvironment saved_{"VELL_TEST_KEEP_HOME", "VELL_TEST_TOOL_TIMEOUT"};
    void SetUp() override {
        unset_env("VELL_TEST_KEEP_HOME");
        unset_env("VELL_TEST_TOOL_TIMEOUT");
    }
    // A case that runs hook-check (the fake tool echoes) and then fails or not.
    static fs::path run_case(bool fails) {
        fs::path root;
        const std::string message = failure_of([&] {
            FixtureHome home = create_fixture_home();
            root = home.path();
            run_hook_check(home.path(), "s-1");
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
    EXPECT_EQ(text.rfind("[tool run] $ printf '%s' '{\"session_id\":\"s-1\"}' | HOME=" + shell_word(shown), 0), 0U)
        << text;
    EXPECT_NE(text.find(" " + shell_word(tool_exe_path()) + " hook-check\n[tool run] exit code 0 after "),
              std::string::npos) << text;
    EXPECT_NE(text.find("stdin:{\"session_id\":\"s-1\"}\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("[tool run] home " + shown + " removed; VELL_TEST_KEEP_HOME=1 keeps it\n")) << text;
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(runner::platform::live::tree_count(), trees);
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

}  // namespace
}  // namespace hook_chain
