#include "tests/hook_chain/hook_run.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "runner/check.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/test_support.hpp"
#include "tests/hook_chain/tool_path.hpp"

namespace hook_chain {
namespace {

using runner::test_support::set_env;
using runner::test_support::unset_env;

// The tool path of this executable is testdata/fake_tool, whose --script
// steps stand in for every way a tool can behave.
class FakeTools : public testing::Test {
protected:
    // Leaves env and home empty: the child gets no overrides, and the transcript is printed at the
    // end of the run instead of waiting in a home's log. The failure texts are literals because
    // the spec keeps views of them.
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
// A death by signal is reported as the negated signal number, and SIGKILL is 9.
constexpr int kCrashStatus = -9;
#endif

struct OutputCase {
    const char* what;
    // Escapes in a step are resolved by the fake tool, not by C++: the source text "out=\\n"
    // reaches it as a backslash and an n, and it prints one line feed.
    std::vector<std::string> steps;
    std::string stdout_text;
    std::string stderr_text;
    int exit_code;
};

class ToolOutputs : public FakeTools, public testing::WithParamInterface<OutputCase> {};

TEST_P(ToolOutputs, AreCapturedDecodedAndNotJudged) {
    const OutputCase& c = GetParam();
    // A nonzero exit code or a crash must come back as an ordinary result. If run_tool raised for
    // one, the test would end here.
    HookRun result = run(c.steps);
    EXPECT_EQ(result.stdout_text, c.stdout_text) << c.what;
    EXPECT_EQ(result.stderr_text, c.stderr_text) << c.what;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.what;
}

// The expected U+FFFD text is split before its "b" because b is a hex digit and would be read as
// part of the escape. The crash row shows that output written before the crash is kept. The fill
// sizes are 1 << 20 = 1048576 bytes, equal to the expected strings.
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
                             // GoogleTest accepts letters, digits and underscores in a parameter's
                             // name, so other characters are replaced: "0xFF becomes one U+FFFD"
                             // turns into "0xFF_becomes_one_U_FFFD". The descriptions must remain
                             // distinct after this.
                             std::string name;
                             for (char ch : std::string(param_info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST_F(FakeTools, ToolReadingToEndOfFileGetsExactlyTheInput) {
    // The cat step ends at end of file, so the run can finish only because run_tool closes the
    // input after writing it.
    HookRun result = run({"cat"}, R"({"session_id":"s"})");
    EXPECT_EQ(result.stdout_text, R"({"session_id":"s"})");
}

// A tool that closes its input ends the test, not the suite's process, and
// the failure says how the tool ended: its exit code and what it printed,
// decoded, quoted and cut to a readable length.
TEST_F(FakeTools, ToolClosingItsInputEndsTheTestWithHowItEnded) {
    // More than a pipe holds, so the write must see the closed end.
    const std::string big(4 << 20, 'x');
    struct Case {
        const char* label;
        std::vector<std::string> steps;
        std::string message;
    };
    // The part the rows share. What follows it, the exit code and both outputs, can be known only
    // after the tool has ended, so it proves that run_tool went on to collect after the failed
    // write.
    const std::string head = "failed to write fake input: Broken pipe (os error 32); the tool exited with code ";
    const Case cases[] = {
        {"silent", {"close-input", "sleep=200"}, head + "0, standard output \"\", standard error \"\""},
        {"explains",
         {"close-input", "out=no \\xff input\\n", "err=usage: \"vell\"\\n", "exit=3"},
         head + "3, standard output \"no \xEF\xBF\xBD input\\n\", standard error \"usage: \\\"vell\\\"\\n\""},
        {"long", {"close-input", "fill-out=1000:y", "exit=1"},
         head + "1, standard output \"" + std::string(300, 'y') + "\"... (1000 bytes in all), standard error \"\""},
    };
    // In the silent row the tool lives on for a while after closing its input, so the message has
    // to wait for the exit. The long row prints 1000 bytes, of which 300 are shown, followed by
    // the full length.
    for (const Case& c : cases) {
        try {
            run(c.steps, big);
            // Records a failure without raising a TestFailure, so the handler below cannot take it
            // for the expected one.
            ADD_FAILURE() << c.label << ": the write should have failed";
        } catch (const runner::TestFailure& f) {
            EXPECT_EQ(f.message(), c.message) << c.label;
        }
    }
}

TEST_F(FakeTools, BackgroundProcessHoldingOutputKeepsTheRunWaiting) {
    // The holder step leaves a process that keeps the output pipe open and prints later. A pipe
    // reaches its end when its last writer closes it, so "late" must be part of the result
    // although the tool itself has finished.
    HookRun result = run({"out=early\\n", "holder=1000:late\\n"});
    EXPECT_EQ(result.stdout_text, "early\nlate\n");
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(FakeTools, MissingExecutableFailsWithTheSpawnMessage) {
    // A fresh directory guarantees that the path does not exist, whatever the machine has
    // installed.
    auto dir = runner::platform::create_temp_dir();
    ASSERT_TRUE(dir.ok());
    const std::string missing = vell_common::path_to_utf8(dir.value() / "missing");
    std::string message;
    try {
        run_tool(missing, spec({}));
    } catch (const runner::TestFailure& f) {
        message = f.message();
    }
    // Cleanup stands before the checks, and the message was copied out of the handler for that
    // reason.
    runner::platform::remove_tree_quietly(dir.value());
    // The system's own words for "not found" (they differ between systems), and its number.
    EXPECT_EQ(message.rfind("failed to spawn fake: ", 0), 0U) << message;
    // Number 2 means "file not found" on both systems: ENOENT on POSIX and ERROR_FILE_NOT_FOUND on
    // Windows.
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
    // Plants values that give a mistake away: a home variable the run failed to override would
    // echo as /suite/..., and USERPROFILE can appear only if the run sets it. FAKE_VELL_INHERITED
    // shows that variables without an override still reach the child. The saved_ member is
    // constructed before SetUp runs, so it has recorded the earlier values by then.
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
        // Written by hand, the separator would be wrong on Windows, where joining "/h" and ".zup"
        // gives a backslash between them.
        return vell_common::path_to_utf8(vell_common::path_from_utf8(home) / ".zup");
    }
};

TEST_F(HookRunsAgainstFakeVell, HookCheckSetsHomeAndSessionAndWritesTheEvent) {
    // The quote in the session id shows the two ways it travels: raw in VELL_SESSION_ID and
    // escaped as \" in the event.
    HookRun run = run_hook_check("/h/.tmpAbC123", "we\"ird");
    EXPECT_EQ(run.stdout_text,
              "args: [hook-check]\n"
              "HOME=/h/.tmpAbC123\nUSERPROFILE=/h/.tmpAbC123\nZUP_HOME=" + zup_of("/h/.tmpAbC123") + "\n"
              "VELL_SESSION_ID=we\"ird\nFAKE_VELL_INHERITED=kept\n"
              "stdin:{\"session_id\":\"we\\\"ird\"}\n");
    EXPECT_EQ(run.stderr_text, "to stderr\n");
}

TEST_F(HookRunsAgainstFakeVell, HookIdleSendsTheStopEvent) {
    // The child inherits this variable from the test process. The 7 must come back as the result's
    // exit code without a failure being raised.
    set_env("FAKE_VELL_EXIT", "7");
    HookRun run = run_hook_idle("/h", "s1");
    EXPECT_NE(run.stdout_text.find("args: [hook-idle]\n"), std::string::npos);
    EXPECT_NE(run.stdout_text.find("stdin:{\"session_id\":\"s1\",\"hook_event_name\":\"Stop\"}\n"), std::string::npos);
    EXPECT_EQ(run.exit_code, 7);
}

TEST_F(HookRunsAgainstFakeVell, DeliverKeepsTheSuitesSessionAndSendsTheMessage) {
    HookRun run = run_deliver("/h", "chain-agent", "test-sender", "Chain test message\n");
    // The two line feeds at the end have different sources: the first belongs to the message, the
    // second is added by the echo. The session is the suite's own because run_deliver sets none.
    EXPECT_EQ(run.stdout_text,
              "args: [deliver] [chain-agent] [test-sender]\n"
              "HOME=/h\nUSERPROFILE=/h\nZUP_HOME=" + zup_of("/h") + "\n"
              "VELL_SESSION_ID=suite-session\nFAKE_VELL_INHERITED=kept\n"
              "stdin:Chain test message\n\n");
}

}  // namespace
}  // namespace hook_chain
