// The interrupt watcher against what is half done when a signal arrives: a
// report line half written, a home half made, a reporter that cannot finish
// its line. Each case runs in a forked child that dies by the signal; the
// parent reads what reached its standard output and what is left on disk.

#include "runner/platform/signals.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/check.hpp"
#include "runner/console.hpp"
#include "runner/platform/console_lock.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/reporters/console_writer.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a faulty watcher to do all of its work (microseconds) while
// the child holds a step half done; a correct one must still be waiting.
constexpr auto kHold = 300ms;

struct ChildResult {
    int status = 0;          // as waitpid gives it
    bool overran = false;    // still alive after the limit, then killed
    std::string stdout_bytes;
};

// Runs `body` in a forked child whose standard output is a pipe; `body` must
// not return (the child dies by its signal). The child is killed after
// `limit`: a watcher that waits without a bound shows as an overrun.
// `on_output`, when given, sees the output read so far after every read.
ChildResult run_child(const std::function<void()>& body, std::chrono::milliseconds limit = 20s,
                      const std::function<void(const std::string&, pid_t)>& on_output = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        body();
        ::_exit(111);
    }
    ::close(fds[1]);
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool reaped = false;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got > 0) {
                result.stdout_bytes.append(buf, static_cast<std::size_t>(got));
                if (on_output) on_output(result.stdout_bytes, pid);
                continue;
            }
            if (got == 0 && reaped) break;
        }
        if (!reaped && ::waitpid(pid, &result.status, WNOHANG) == pid) reaped = true;
        if (!reaped && std::chrono::steady_clock::now() > deadline) {
            result.overran = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &result.status, 0);
            reaped = true;
        }
        if (reaped && ::poll(&p, 1, 0) == 0) break;
    }
    ::close(fds[0]);
    return result;
}

// A step stopped half done: the stopped thread calls stop(), the child's main
// thread waits for it and later lets it go on.
struct Stop {
    static inline std::atomic<bool> reached{false};
    static inline std::atomic<bool> go{false};
    static void stop() {
        reached = true;
        while (!go) std::this_thread::sleep_for(1ms);
    }
    static void wait_reached() {
        while (!reached) std::this_thread::sleep_for(1ms);
    }
};

[[noreturn]] void signal_self_and_release(int signal_number) {
    Stop::wait_reached();
    ::kill(::getpid(), signal_number);
    std::this_thread::sleep_for(kHold);
    Stop::go = true;
    for (;;) ::pause();
}

[[noreturn]] void signal_self(int signal_number) {
    Stop::wait_reached();
    ::kill(::getpid(), signal_number);
    for (;;) ::pause();
}

void passes() {}
void stops() { Stop::stop(); }

TestDescriptor entry(const char* name, TestFn fn) {
    TestDescriptor d;
    d.name = name;
    d.run = fn;
    return d;
}

// Runs `entries` as the process's report on standard output, on a thread of
// its own; the verdict is returned through the pointer when it ends.
void start_run(RunConfig config, std::vector<TestDescriptor> entries, std::atomic<int>* verdict = nullptr) {
    std::thread run([config = std::move(config), entries = std::move(entries), verdict] {
        const auto result =
            runner::detail::console_run_with(config, entries, terminal::ConsoleSink::plain_stdout(), false);
        if (verdict != nullptr) *verdict = result.ok() && result.value() ? 1 : 0;
    });
    run.detach();
}

TEST(InterruptWatcher, LetsTheSummaryLineBeingWrittenEndBeforeSilencingTheConsole) {
    const ChildResult child = run_child([] {
        // Only the held line decides when the watcher goes on, however
        // late this child is scheduled.
        detail::set_line_wait_limit(std::chrono::hours(1));
        watch_interrupt_signals();
        reporters::set_piece_hook([](std::string_view piece) {
            if (piece == "\ntest result: ") Stop::stop();
        });
        std::thread run([] {
            TestDescriptor d;
            d.name = "passes";
            d.run = passes;
            RunConfig config;
            config.test_threads = 1;
            const TestDescriptor entries[] = {d};
            (void)runner::detail::console_run_with(config, entries, terminal::ConsoleSink::plain_stdout(), false);
        });
        run.detach();
        signal_self_and_release(SIGTERM);
    });
    ASSERT_FALSE(child.overran);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGTERM);
    const std::string& out = child.stdout_bytes;
    const std::string whole = "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in ";
    const auto at = out.find(whole);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "s\n\n") << out;
}

TEST(InterruptWatcher, CutsALineThatCannotEndAfterItsWaitLimit) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult child = run_child([] {
        watch_interrupt_signals();
        // A reporter stuck mid-line, as on a pipe nobody reads.
        std::thread stuck([] {
            console_mutex().lock();
            Stop::stop();
        });
        stuck.detach();
        signal_self_and_release(SIGINT);
    });
    ASSERT_FALSE(child.overran) << "the watcher waited past its limit for a line that could not end";
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGINT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kLineWaitLimit);
}

TEST(InterruptWatcher, SweepsAHomeMadeWhileTheSignalIsHandled) {
    char base_template[] = "/tmp/signals-test-XXXXXX";
    ASSERT_NE(::mkdtemp(base_template), nullptr);
    const fs::path base = base_template;
    const ChildResult child = run_child([&] {
        watch_interrupt_signals();
        // Stopped after the directory exists and before it is recorded.
        detail::set_made_hook([](const fs::path&) { Stop::stop(); });
        std::thread make([&] { (void)create_unique_dir(base, [] { return 7u; }); });
        make.detach();
        signal_self_and_release(SIGHUP);
    });
    ASSERT_FALSE(child.overran);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGHUP);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(base, ec)) << fs::directory_iterator(base)->path();
    fs::remove_all(base, ec);
}

// A report stopped with its line open (a serial pretty head, a terse line of
// marks, the JUnit document begun) gets its line feed and nothing more once
// the watcher holds the console; JSON lines are always whole and get none.
// The second test stops in its body, where no report holds the console.
TEST(InterruptWatcher, EndsALineTheReportLeftOpenAndNothingElse) {
    struct Row {
        const char* label;
        OutputFormat format;
        const char* expected;  // null: checked as JSON lines below
    };
    const Row rows[] = {
        {"pretty", OutputFormat::Pretty, "\nrunning 2 tests\ntest a_passes ... ok\ntest b_stops ... \n"},
        {"terse", OutputFormat::Terse, "\nrunning 2 tests\n.\n"},
        {"junit", OutputFormat::Junit, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
        {"json", OutputFormat::Json, nullptr},
    };
    for (const Row& row : rows) {
        const ChildResult child = run_child([&] {
            watch_interrupt_signals();
            RunConfig config;
            config.test_threads = 1;
            config.format = row.format;
            start_run(config, {entry("a_passes", passes), entry("b_stops", stops)});
            signal_self(SIGTERM);
        });
        ASSERT_FALSE(child.overran) << row.label;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << row.label << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM) << row.label;
        const std::string& out = child.stdout_bytes;
        if (row.expected != nullptr) {
            EXPECT_EQ(out, row.expected) << row.label;
            continue;
        }
        ASSERT_GE(out.size(), 2U) << row.label;
        EXPECT_EQ(out.back(), '\n') << row.label << ": " << out;
        EXPECT_NE(out[out.size() - 2], '\n') << row.label << ": no line feed of the watcher's: " << out;
        EXPECT_NE(out.find("\"name\": \"b_stops\""), std::string::npos) << row.label << ": " << out;
    }
}

// A signal the process was started with ignored stays ignored: the run goes
// on to its whole report. The signal is sent once the second test runs (its
// head is out), and the test ends only after it has been sent; a later
// SIGTERM, which a watcher takes after any signal already pending, then ends
// the child: dying by the ignored signal shows that the watcher took it.
TEST(InterruptWatcher, LeavesASignalIgnoredAtTheStartIgnored) {
    static int g_sent[2];  // the parent's word that the signal is out
    for (const int ignored : {SIGHUP, SIGINT}) {
        ASSERT_EQ(::pipe(g_sent), 0);
        const ChildResult child = run_child(
            [ignored] {
                ::close(g_sent[1]);
                ::signal(ignored, SIG_IGN);
                watch_interrupt_signals();
                RunConfig config;
                config.test_threads = 1;
                std::atomic<int> verdict{-1};
                start_run(config,
                          {entry("a_passes", passes), entry("b_waits_for_the_signal",
                                                                [] {
                                                                    pollfd p{g_sent[0], POLLIN, 0};
                                                                    check(::poll(&p, 1, 20000) == 1, "the signal was sent");
                                                                })},
                          &verdict);
                while (verdict == -1) std::this_thread::sleep_for(1ms);
                const std::string said = verdict == 1 ? "verdict: ok\n" : "verdict: failed\n";
                (void)!::write(STDOUT_FILENO, said.data(), said.size());
                ::kill(::getpid(), SIGTERM);
                for (;;) ::pause();
            },
            20s,
            [ignored, sent = false](const std::string& out, pid_t pid) mutable {
                if (sent || out.find("test b_waits_for_the_signal ... ") == std::string::npos) return;
                sent = true;
                ::kill(pid, ignored);
                (void)!::write(g_sent[1], "x", 1);
            });
        ::close(g_sent[0]);
        ::close(g_sent[1]);
        ASSERT_FALSE(child.overran) << ignored;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << ignored << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM) << "signal " << ignored << " ended the run: " << child.stdout_bytes;
        const std::string& out = child.stdout_bytes;
        EXPECT_NE(out.find("test b_waits_for_the_signal ... ok\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\ntest result: ok. 2 passed; 0 failed;"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 14), "\n\nverdict: ok\n") << out;
    }
}

}  // namespace
}  // namespace runner::platform
