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

#include <gtest/gtest.h>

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
ChildResult run_child(const std::function<void()>& body, std::chrono::milliseconds limit = 20s) {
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

void passes() {}

TEST(InterruptWatcher, LetsTheSummaryLineBeingWrittenEndBeforeSilencingTheConsole) {
    const ChildResult child = run_child([] {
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

}  // namespace
}  // namespace runner::platform
