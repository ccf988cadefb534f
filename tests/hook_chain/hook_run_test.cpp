#include "tests/hook_chain/hook_run.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "runner/check.hpp"
#include "runner/platform/temp_dir.hpp"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

// A directory of small shell scripts standing in for the tool.
class FakeTools : public testing::Test {
protected:
    void SetUp() override {
        auto made = runner::platform::create_temp_dir();
        ASSERT_TRUE(made.ok());
        dir_ = made.value();
    }
    void TearDown() override { runner::platform::remove_tree_quietly(dir_); }

    std::string script(const std::string& name, const std::string& body) {
        fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p.string();
    }

    static ToolRunSpec spec(std::string input = "") {
        ToolRunSpec s;
        s.input = std::move(input);
        s.spawn_failure = "failed to spawn fake";
        s.wait_failure = "failed to wait on fake";
        s.write_failure = "failed to write fake input";
        return s;
    }

    fs::path dir_;
};

struct OutputCase {
    const char* what;
    const char* body;
    std::string stdout_text;
    std::string stderr_text;
    int exit_code;
};

class ToolOutputs : public FakeTools, public testing::WithParamInterface<OutputCase> {};

TEST_P(ToolOutputs, AreCapturedDecodedAndNotJudged) {
    const OutputCase& c = GetParam();
    HookRun run = run_tool(script("tool", c.body), spec());
    EXPECT_EQ(run.stdout_text, c.stdout_text) << c.what;
    EXPECT_EQ(run.stderr_text, c.stderr_text) << c.what;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolOutputs,
    testing::Values(OutputCase{"no output", "exit 0", "", "", 0},
                    OutputCase{"a lone newline stays", "echo", "\n", "", 0},
                    OutputCase{"0xFF becomes one U+FFFD", R"(printf 'a\377b')", "a\xEF\xBF\xBD" "b", "", 0},
                    OutputCase{"exit code 3 is reported", "echo err >&2; exit 3", "", "err\n", 3},
                    OutputCase{"killed by a signal", "kill -9 $$", "", "", -9},
                    // 1 MiB on each stream: neither pipe may block the other.
                    OutputCase{"large outputs on both streams",
                               "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2",
                               std::string(1 << 20, 'o'), std::string(1 << 20, 'e'), 0}),
                         [](const auto& param_info) {
                             std::string name;
                             for (char ch : std::string(param_info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST_F(FakeTools, ToolReadingToEndOfFileGetsExactlyTheInput) {
    HookRun run = run_tool(script("cat", "cat"), spec(R"({"session_id":"s"})"));
    EXPECT_EQ(run.stdout_text, R"({"session_id":"s"})");
}

// A tool that closes its input ends the test, not the suite's process, and
// the failure says how the tool ended: its exit code and what it printed,
// decoded, quoted and cut to a readable length.
TEST_F(FakeTools, ToolClosingItsInputEndsTheTestWithHowItEnded) {
    // More than a pipe holds, so the write must see the closed end.
    const std::string big(4 << 20, 'x');
    struct Case {
        const char* label;
        const char* body;
        std::string message;
    };
    const std::string head = "failed to write fake input: Broken pipe (os error 32); the tool exited with code ";
    const Case cases[] = {
        {"silent", "exec 0<&-; sleep 0.2", head + "0, standard output \"\", standard error \"\""},
        {"explains",
         "exec 0<&-; printf 'no \\377 input\\n'; echo 'usage: \"vell\"' >&2; exit 3",
         head + "3, standard output \"no \xEF\xBF\xBD input\\n\", standard error \"usage: \\\"vell\\\"\\n\""},
        {"long", "exec 0<&-; head -c 1000 /dev/zero | tr '\\0' 'y'; exit 1",
         head + "1, standard output \"" + std::string(300, 'y') + "\"... (1000 bytes in all), standard error \"\""},
    };
    for (const Case& c : cases) {
        try {
            run_tool(script(c.label, c.body), spec(big));
            ADD_FAILURE() << c.label << ": the write should have failed";
        } catch (const runner::TestFailure& f) {
            EXPECT_EQ(f.message(), c.message) << c.label;
        }
    }
}

TEST_F(FakeTools, BackgroundProcessHoldingOutputKeepsTheRunWaiting) {
    HookRun run = run_tool(script("bg", "(sleep 1; echo late) & echo early"), spec());
    EXPECT_EQ(run.stdout_text, "early\nlate\n");
    EXPECT_EQ(run.exit_code, 0);
}

TEST_F(FakeTools, MissingExecutableFailsWithTheSpawnMessage) {
    try {
        run_tool((dir_ / "missing").string(), spec());
        FAIL() << "spawn should have failed";
    } catch (const runner::TestFailure& f) {
        EXPECT_EQ(f.message(), "failed to spawn fake: No such file or directory (os error 2)");
    }
}

// Descriptors this process would pass on to a child, as "/proc/self/fd" names.
std::set<std::string> inheritable_fds() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const std::string name = e.path().filename().string();
        const int fd = std::stoi(name);
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(name);
    }
    return out;
}

// A child sees its three standard streams and nothing of the suite's pipes,
// neither its own run's nor those of runs on other threads at that moment.
TEST(ToolRuns, ChildrenInheritOnlyTheirStandardStreams) {
    std::set<std::string> expected = inheritable_fds();
    for (const char* fd : {"0", "1", "2"}) expected.insert(fd);
    int listing_fd = 3;  // ls reads the directory through the lowest free descriptor
    while (expected.count(std::to_string(listing_fd)) != 0) ++listing_fd;
    expected.insert(std::to_string(listing_fd));
    ToolRunSpec spec;
    spec.args = {"-1", "/proc/self/fd"};
    spec.spawn_failure = spec.wait_failure = spec.write_failure = "ls";
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> unexpected;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                HookRun run = run_tool("/bin/ls", spec);
                std::istringstream lines(run.stdout_text);
                for (std::string line; std::getline(lines, line);) {
                    if (expected.count(line) == 0) {
                        std::lock_guard lock(mu);
                        unexpected.push_back(line);
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " leaked descriptors, first " << unexpected.front();
}

TEST(HookEvents, AreCompactJsonWithEscapes) {
    EXPECT_EQ(hook_check_event("test-session-msg-002"), R"({"session_id":"test-session-msg-002"})");
    EXPECT_EQ(hook_idle_event("test-session-idle-004"),
              R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
    EXPECT_EQ(hook_check_event("a\"b\\c"), R"({"session_id":"a\"b\\c"})");
}

// The build points this executable's tool path at testdata/fake_vell.sh,
// which echoes its arguments, environment and input.
class HookRunsAgainstFakeVell : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", "/suite/home", 1);
        ::setenv("ZUP_HOME", "/suite/zup", 1);
        ::setenv("VELL_SESSION_ID", "suite-session", 1);
        ::setenv("FAKE_VELL_INHERITED", "kept", 1);
        ::unsetenv("USERPROFILE");
    }
    void TearDown() override {
        for (const char* v : {"HOME", "ZUP_HOME", "VELL_SESSION_ID", "FAKE_VELL_INHERITED", "FAKE_VELL_EXIT"})
            ::unsetenv(v);
    }
};

TEST_F(HookRunsAgainstFakeVell, HookCheckSetsHomeAndSessionAndWritesTheEvent) {
    HookRun run = run_hook_check("/h/.tmpAbC123", "we\"ird");
    EXPECT_EQ(run.stdout_text,
              "args: [hook-check]\n"
              "HOME=/h/.tmpAbC123\nUSERPROFILE=/h/.tmpAbC123\nZUP_HOME=/h/.tmpAbC123/.zup\n"
              "VELL_SESSION_ID=we\"ird\nFAKE_VELL_INHERITED=kept\n"
              "stdin:{\"session_id\":\"we\\\"ird\"}\n");
    EXPECT_EQ(run.stderr_text, "to stderr\n");
}

TEST_F(HookRunsAgainstFakeVell, HookIdleSendsTheStopEvent) {
    ::setenv("FAKE_VELL_EXIT", "7", 1);
    HookRun run = run_hook_idle("/h", "s1");
    EXPECT_NE(run.stdout_text.find("args: [hook-idle]\n"), std::string::npos);
    EXPECT_NE(run.stdout_text.find("stdin:{\"session_id\":\"s1\",\"hook_event_name\":\"Stop\"}\n"), std::string::npos);
    EXPECT_EQ(run.exit_code, 7);
}

TEST_F(HookRunsAgainstFakeVell, DeliverKeepsTheSuitesSessionAndSendsTheMessage) {
    HookRun run = run_deliver("/h", "chain-agent", "test-sender", "Chain test message\n");
    EXPECT_EQ(run.stdout_text,
              "args: [deliver] [chain-agent] [test-sender]\n"
              "HOME=/h\nUSERPROFILE=/h\nZUP_HOME=/h/.zup\n"
              "VELL_SESSION_ID=suite-session\nFAKE_VELL_INHERITED=kept\n"
              "stdin:Chain test message\n\n");
}

}  // namespace
}  // namespace hook_chain
