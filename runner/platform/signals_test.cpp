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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/cli/entry.hpp"
#include "runner/console.hpp"
#include "runner/platform/console_lock.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/reporters/console_writer.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a faulty watcher to do all of its work (microseconds) while
// the child holds a step half done; a correct one must still be waiting.
constexpr auto kHold = 300ms;

struct ChildResult {
    int status = 0;          // as waitpid gives it
    bool overran = false;    // still alive after the limit, then killed
    std::string stdout_bytes;
    std::string stderr_bytes;
    Clock::time_point reaped_at;
};

// Runs `body` in a forked child whose standard output and standard error are
// pipes; `body` must not return (the child dies by its signal). The child is
// killed after `limit`: a watcher that waits without a bound shows as an
// overrun. `on_output`, when given, sees the standard output read so far
// after every read.
ChildResult run_child(const std::function<void()>& body, std::chrono::milliseconds limit = 20s,
                      const std::function<void(const std::string&, pid_t)>& on_output = {}) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        body();
        ::_exit(111);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult result;
    const auto deadline = Clock::now() + limit;
    bool reaped = false;
    bool out_open = true;
    bool err_open = true;
    char buf[4096];
    while (!reaped || out_open || err_open) {
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(p, 2, reaped ? 100 : 10) > 0) {
            bool read_any = false;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
                if (got > 0) {
                    read_any = true;
                    (i == 0 ? result.stdout_bytes : result.stderr_bytes).append(buf, static_cast<std::size_t>(got));
                    if (i == 0 && on_output) on_output(result.stdout_bytes, pid);
                } else {
                    (i == 0 ? out_open : err_open) = false;
                }
            }
            if (read_any) continue;
        } else if (reaped) {
            break;  // the ends stay open in a process the child left behind
        }
        if (!reaped && ::waitpid(pid, &result.status, WNOHANG) == pid) {
            reaped = true;
            result.reaped_at = Clock::now();
        }
        if (!reaped && Clock::now() > deadline) {
            result.overran = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &result.status, 0);
            reaped = true;
            result.reaped_at = Clock::now();
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

// A step stopped half done: the stopped thread calls stop(), the child's main
// thread waits for it and later lets it go on.
struct Stop {
    static inline std::atomic<int> reached{0};
    static inline std::atomic<bool> go{false};
    static void stop() {
        ++reached;
        while (!go) std::this_thread::sleep_for(1ms);
    }
    // Until `count` threads have stopped.
    static void wait_reached(int count = 1) {
        while (reached < count) std::this_thread::sleep_for(1ms);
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

// Whether `pid` is a process that has not ended: a zombie nobody reaps has.
bool process_running(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* end_of_name = read ? std::strrchr(line, ')') : nullptr;
    return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] != 'Z';
}

// What the test that runs a tool tells the parent: the tool's pid, and when
// (steady clock) the child sent itself the signal.
int g_report[2];
fs::path g_base;

void runs_a_tool() {
    auto home = create_unique_dir(g_base, [] { return 5u; });
    check(home.ok(), "the home is made");
    auto tool = ChildProcess::spawn("/bin/sleep", {"30"}, {});
    check(tool.ok(), "the tool starts");
    const std::string said = std::to_string(tool.value().pid()) + "\n";
    (void)!::write(g_report[1], said.data(), said.size());
    Stop::stop();
}

// An interrupt that meets a tool run in flight kills it and removes the homes
// at once, not at the end of the wait's limit, with the kernel's process
// descriptor and without; and a run started with one of the signals ignored
// (a background job of a script ignores SIGINT, nohup SIGHUP) still sweeps
// on the others.
TEST(InterruptWatcher, EndsAToolRunInFlightAtOnceAndSweepsWhicheverSignalsWereIgnored) {
    struct Row {
        const char* label;
        int ignored;  // 0: none
        int sent;
        bool refuse_descriptor;
    };
    const Row rows[] = {
        {"sigterm", 0, SIGTERM, false},
        {"sigint_without_descriptor", 0, SIGINT, true},
        {"sigint_ignored_then_sigterm", SIGINT, SIGTERM, false},
        {"sigint_ignored_then_sighup", SIGINT, SIGHUP, true},
        {"sighup_ignored_then_sigterm", SIGHUP, SIGTERM, false},
    };
    for (const Row& row : rows) {
        char base_template[] = "/tmp/signals-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base_template), nullptr);
        g_base = base_template;
        ASSERT_EQ(::pipe2(g_report, O_CLOEXEC), 0);
        const ChildResult child = run_child([&] {
            if (row.ignored != 0) ::signal(row.ignored, SIG_IGN);
            native::detail::refuse_process_descriptors(row.refuse_descriptor);
            watch_interrupt_signals();
            RunConfig config;
            config.test_threads = 1;
            start_run(config, {entry("a_passes", passes), entry("b_runs_a_tool", runs_a_tool)});
            Stop::wait_reached();
            const std::string sent_at = std::to_string(Clock::now().time_since_epoch().count()) + "\n";
            (void)!::write(g_report[1], sent_at.data(), sent_at.size());
            ::kill(::getpid(), row.sent);
            for (;;) ::pause();
        });
        ::close(g_report[1]);
        std::string report;
        char buf[256];
        for (ssize_t got; (got = ::read(g_report[0], buf, sizeof buf)) > 0;) {
            report.append(buf, static_cast<std::size_t>(got));
        }
        ::close(g_report[0]);
        ASSERT_FALSE(child.overran) << row.label;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << row.label << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), row.sent) << row.label;
        const auto newline = report.find('\n');
        ASSERT_NE(newline, std::string::npos) << row.label << ": " << report;
        const pid_t tool = static_cast<pid_t>(std::stol(report.substr(0, newline)));
        const Clock::time_point sent_at(Clock::duration(std::stoll(report.substr(newline + 1))));
        const bool tool_left = process_running(tool);
        if (tool_left) ::kill(tool, SIGKILL);  // the parent's own clean-up of a faulty run
        EXPECT_FALSE(tool_left) << row.label << ": the tool run outlived the interrupt";
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(g_base, ec)) << row.label << ": the home outlived the interrupt";
        EXPECT_LT(child.reaped_at - sent_at, live::kChildEndLimit / 2)
            << row.label << ": the sweep waited for a tool that had been killed";
        EXPECT_EQ(child.stderr_bytes, "interrupted; tests still running: b_runs_a_tool\n") << row.label;
        fs::remove_all(g_base, ec);
    }
}

// The line on standard error names the tests under way in the order they
// started, and only those; a run with none under way says so.
TEST(InterruptWatcher, NamesTheTestsStillRunningOnStandardError) {
    struct Row {
        const char* label;
        int stopped;  // how many tests stop before the signal
        const char* expected;
    };
    const Row rows[] = {
        {"two_running", 2, "interrupted; tests still running: b_stops, c_stops\n"},
        {"none_running", 0, "interrupted; no test was running\n"},
    };
    for (const Row& row : rows) {
        const ChildResult child = run_child([&] {
            watch_interrupt_signals();
            if (row.stopped > 0) {
                RunConfig config;
                config.test_threads = 2;
                start_run(config, {entry("b_stops", stops), entry("c_stops", stops), entry("d_passes", passes)});
            }
            Stop::wait_reached(row.stopped);
            ::kill(::getpid(), SIGINT);
            for (;;) ::pause();
        });
        ASSERT_FALSE(child.overran) << row.label;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << row.label << ": " << child.status;
        EXPECT_EQ(child.stderr_bytes, row.expected) << row.label;
    }
}

// What a test writes to standard error, uncaptured, does not close the line
// the report left open on standard output: the interrupt still ends it.
TEST(InterruptWatcher, AWriteToStandardErrorLeavesTheOpenLineOfStandardOutputOpen) {
    const ChildResult child = run_child([] {
        watch_interrupt_signals();
        RunConfig config;
        config.test_threads = 1;
        config.nocapture = true;
        start_run(config, {entry("a_passes", passes), entry("b_warns", [] {
                               eprint("warning: from the test\n");
                               Stop::stop();
                           })});
        signal_self(SIGTERM);
    });
    ASSERT_FALSE(child.overran);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(child.stdout_bytes, "\nrunning 2 tests\ntest a_passes ... ok\ntest b_warns ... \n");
    EXPECT_EQ(child.stderr_bytes, "warning: from the test\ninterrupted; tests still running: b_warns\n");
}

}  // namespace
}  // namespace runner::platform

namespace runner::platform {
namespace {

// The interrupted line is written only holding the console lock: a report
// line caught mid-write on the same stream is finished first when its writer
// lets go in time, and when it never does, no line is written at all, rather
// than one across it.
TEST(InterruptWatcher, WritesItsLineOnlyHoldingTheConsoleLock) {
    struct Row {
        const char* label;
        bool released;  // whether the writer caught mid-line lets go
    };
    for (const Row row : {Row{"released", true}, Row{"held for good", false}}) {
        static bool g_released;
        g_released = row.released;
        const ChildResult child = run_child([] {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);  // one stream, as on a terminal
            detail::set_line_wait_limit(g_released ? std::chrono::hours(1) : kHold);
            watch_interrupt_signals();
            std::thread writer([] {
                const std::lock_guard lock(console_mutex());
                (void)!::write(STDOUT_FILENO, "test half_", 10);
                Stop::stop();
                if (!g_released) {
                    for (;;) ::pause();
                }
                (void)!::write(STDOUT_FILENO, "written ... ok\n", 15);
            });
            writer.detach();
            signal_self_and_release(SIGTERM);
        });
        ASSERT_FALSE(child.overran) << row.label;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << row.label << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM) << row.label;
        EXPECT_EQ(child.stdout_bytes, row.released ? "test half_written ... ok\ninterrupted; no test was running\n"
                                                   : "test half_")
            << row.label;
    }
}

// A test taken back as ignored gives back only its own place among the tests
// an interrupt names: the first test started, still running, is named.
TEST(InterruptWatcher, NamesTheFirstTestStartedAfterAnIgnoredOneIsTakenBack) {
    static std::atomic<bool> g_ignored_reported{false};
    const ChildResult child = run_child([] {
        watch_interrupt_signals();
        reporters::set_piece_hook([](std::string_view piece) {
            if (piece == "ignored") g_ignored_reported = true;
        });
        RunConfig config;
        config.test_threads = 2;
        TestDescriptor ignored = entry("b_ignored", passes);
        ignored.ignore = true;
        start_run(config, {entry("a_stops", stops), ignored, entry("c_stops", stops)});
        Stop::wait_reached(2);
        while (!g_ignored_reported) std::this_thread::sleep_for(1ms);
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
    });
    ASSERT_FALSE(child.overran);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(child.stderr_bytes, "interrupted; tests still running: a_stops, c_stops\n");
    EXPECT_NE(child.stdout_bytes.find("test b_ignored ... ignored\n"), std::string::npos) << child.stdout_bytes;
}

// A tree marked to be kept outlives the sweep of an interrupt, and its note
// follows the interrupted line; the others go as ever.
TEST(InterruptWatcher, KeepsTheTreesMarkedToBeKeptAndSaysSoAfterItsLine) {
    char base_template[] = "/tmp/signals-test-XXXXXX";
    ASSERT_NE(::mkdtemp(base_template), nullptr);
    g_base = base_template;
    const ChildResult child = run_child([] {
        watch_interrupt_signals();
        unsigned next = 0;
        const NameCharSource counting = [&next] { return next++; };
        auto kept = create_unique_dir(g_base, counting);
        auto removed = create_unique_dir(g_base, counting);
        auto also_kept = create_unique_dir(g_base, counting);
        if (!kept.ok() || !removed.ok() || !also_kept.ok()) ::_exit(112);
        live::keep_tree_at_exit(kept.value(), "kept: first\n");
        live::keep_tree_at_exit(also_kept.value(), "kept: third\n");
        ::kill(::getpid(), SIGHUP);
        for (;;) ::pause();
    });
    ASSERT_FALSE(child.overran);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGHUP);
    EXPECT_EQ(child.stderr_bytes, "interrupted; no test was running\nkept: first\nkept: third\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(g_base)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".tmpABCDEF", ".tmpMNOPQR"})) << "the second tree should be gone";
    std::error_code ec;
    fs::remove_all(g_base, ec);
}

// Whether `signal_number` is pending for the process (/proc's ShdPnd).
bool signal_pending(int signal_number) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return false;
    char line[256];
    unsigned long long pending = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "ShdPnd: %llx", &pending) == 1) break;
    }
    std::fclose(status);
    return (pending >> (signal_number - 1) & 1) != 0;
}

// How the process ends when an interrupt meets the run's own end: by the
// signal, with the interrupted line, when the signal was taken before the
// entry settled its end, however quickly the entry returns after it; and
// with the run's own status and no line when it came after.
TEST(InterruptWatcher, EndsTheRunOneWayOrTheOtherWhenTheSignalMeetsItsEnd) {
    struct Row {
        const char* label;
        bool before_settled;
    };
    for (const Row row : {Row{"signal before the end is settled", true}, Row{"signal after", false}}) {
        static bool g_before;
        g_before = row.before_settled;
        char base_template[] = "/tmp/signals-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base_template), nullptr);
        g_base = base_template;
        const ChildResult child = run_child([] {
            // A slow sweep, so that an entry that did not wait would end
            // the process first.
            live::detail::SweepCalls slow = live::detail::native_sweep_calls();
            slow.remove_tree = [](const fs::path& root, std::error_code& ec) noexcept {
                std::this_thread::sleep_for(kHold);
                native::remove_tree(root, ec);
            };
            live::detail::replace_sweep_calls(slow);
            if (!create_unique_dir(g_base, [] { return 3u; }).ok()) ::_exit(112);
            reporters::set_piece_hook([](std::string_view piece) {
                // The summary's last piece: the report is whole, the entry
                // about to return.
                if (!g_before || piece != "\n\n") return;
                ::kill(::getpid(), SIGTERM);
                // Until the watcher has taken it (it is pending no more),
                // and a moment more for it to claim the run's end.
                while (signal_pending(SIGTERM)) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);
            });
            const TestDescriptor entries[] = {entry("a_passes", passes)};
            const char* const argv[] = {"suite", "--test-threads", "1"};
            const int status = runner::test_main(3, argv, entries);
            if (!g_before) {
                ::kill(::getpid(), SIGTERM);
                std::this_thread::sleep_for(kHold);
            }
            ::_exit(status);
        });
        ASSERT_FALSE(child.overran) << row.label;
        const std::string& out = child.stdout_bytes;
        EXPECT_NE(out.find("\ntest result: ok. 1 passed; 0 failed;"), std::string::npos) << row.label << ": " << out;
        if (row.before_settled) {
            ASSERT_TRUE(WIFSIGNALED(child.status)) << row.label << ": exit status " << WEXITSTATUS(child.status)
                                                   << ", stderr " << child.stderr_bytes;
            EXPECT_EQ(WTERMSIG(child.status), SIGTERM) << row.label;
            EXPECT_EQ(child.stderr_bytes, "interrupted; no test was running\n") << row.label;
        } else {
            ASSERT_TRUE(WIFEXITED(child.status)) << row.label << ": " << child.status;
            EXPECT_EQ(WEXITSTATUS(child.status), 0) << row.label;
            EXPECT_EQ(child.stderr_bytes, "") << row.label;
        }
        std::error_code ec;
        fs::remove_all(g_base, ec);
    }
}

// Once the run's end is settled, the first signal changes nothing (the run
// ends as it decided), and any further SIGINT, SIGTERM or SIGHUP ends the
// process at once, by that signal, without waiting for anything.
TEST(InterruptWatcher, AfterTheEndIsSettledAFurtherSignalEndsTheProcessAtOnce) {
    struct Row {
        int first;
        int further;
    };
    for (const Row row : {Row{SIGINT, SIGINT}, Row{SIGTERM, SIGTERM}, Row{SIGHUP, SIGHUP}, Row{SIGTERM, SIGHUP},
                          Row{SIGHUP, SIGINT}}) {
        static Row g_row;
        g_row = row;
        const ChildResult child = run_child(
            [] {
                watch_interrupt_signals();
                settle_run_end();
                ::kill(::getpid(), g_row.first);
                while (signal_pending(g_row.first)) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);
                ::kill(::getpid(), g_row.further);
                std::this_thread::sleep_for(30s);
                ::_exit(0);
            },
            10s);
        const std::string label = std::to_string(row.first) + " then " + std::to_string(row.further);
        ASSERT_FALSE(child.overran) << label;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << label << ": " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), row.further) << label;
        EXPECT_EQ(child.stderr_bytes, "") << label;
    }
}

}  // namespace
}  // namespace runner::platform
