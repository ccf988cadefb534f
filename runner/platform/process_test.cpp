#include "runner/platform/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "runner/platform/live_resources.hpp"
#include "runner/platform/test_support.hpp"

namespace runner::platform {
namespace {

std::string status_line(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    if (at == std::string::npos) return "(no " + key + ")";
    const auto start = status.find_first_not_of(" \t", at + key.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
}

// The runner blocks the interrupt signals in every thread (one thread takes
// them) and ignores SIGPIPE; a child it starts, such as the tool under test,
// gets neither: it starts with nothing blocked and SIGPIPE at its default.
TEST(ChildProcess, StartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
    std::string status;
    std::thread starter([&status] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
        auto child = ChildProcess::spawn("/bin/cat", {"/proc/self/status"}, {});
        ::sigaction(SIGPIPE, &previous, nullptr);
        ASSERT_TRUE(child.ok());
        auto out = child.value().collect();
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value().exit_code, 0);
        status = "\n" + out.value().stdout_bytes;
    });
    starter.join();
    EXPECT_EQ(status_line(status, "SigBlk"), "0000000000000000") << status;
    const unsigned long ignored = std::stoul(status_line(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << status;
}

// A process id that a shell script writes into `file`, once it is there.
std::uint64_t pid_in(const std::filesystem::path& file) {
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(file);
        std::uint64_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Each child leads a process group of its own, and every way of ending it
// early ends what it started too: destruction, and a deadline of collect.
TEST(ChildProcess, LeadsItsOwnGroupAndEndsWithEverythingItStarted) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    for (const bool by_deadline : {false, true}) {
        const auto file = dir / (by_deadline ? "deadline" : "destroyed");
        const std::string script = "sleep 60 & echo $! > '" + file.string() + "'; echo started; wait";
        std::uint64_t grandchild = 0;
        {
            auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, {});
            ASSERT_TRUE(child.ok());
            EXPECT_EQ(::getpgid(child.value().pid()), child.value().pid());
            grandchild = pid_in(file);
            ASSERT_NE(grandchild, 0U);
            EXPECT_EQ(::getpgid(static_cast<pid_t>(grandchild)), child.value().pid());
            if (by_deadline) {
                auto out = child.value().collect(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
                ASSERT_FALSE(out.ok());
                EXPECT_EQ(out.error().code, std::errc::timed_out);
                EXPECT_EQ(child.value().output_so_far().stdout_bytes, "started\n");
                EXPECT_EQ(child.value().pid(), -1) << "reaped";
            }
        }
        EXPECT_TRUE(test_support::process_ends_within(grandchild, std::chrono::seconds(5))) << by_deadline;
    }
    std::filesystem::remove_all(dir);
}

// A child that closes its outputs and goes on running is waited for until
// the deadline too.
TEST(ChildProcess, DeadlineCoversAChildThatClosedItsOutputs) {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 60"}, {});
    ASSERT_TRUE(child.ok());
    auto out = child.value().collect(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, std::errc::timed_out);
}


namespace tree_owner {

// Whether `pid` names no process at all now (not even one not yet reaped).
bool gone_now(std::uint64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The script of a child whose tree reaches outside its process group: a
// process in a session of its own (setsid), one whose parent has exited,
// one that closed its outputs; each writes its id to a file in `dir`.
std::string escaping_script(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    return "setsid sleep 60 >/dev/null 2>&1 & echo $! > '" + d + "/session'; "
           "(sleep 60 >/dev/null 2>&1 & echo $! > '" + d + "/orphan') ; "
           "exec >/dev/null 2>&1; sleep 60";
}

// Destroying the owner of a child that still runs ends the whole tree before
// it waits for anything: when the destructor returns, every process of it,
// the one in a session of its own too, is gone, reaped by the supervisor.
TEST(ChildProcessTree, DestroyingTheOwnerEndsTheWholeTreeFirst) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    std::uint64_t ids[3] = {};
    {
        auto child = ChildProcess::spawn("/bin/sh", {"-c", escaping_script(dir)}, {});
        ASSERT_TRUE(child.ok());
        ids[0] = pid_in(dir / "session");
        ids[1] = pid_in(dir / "orphan");
        ids[2] = static_cast<std::uint64_t>(child.value().pid());
        ASSERT_NE(ids[0], 0U);
        ASSERT_NE(ids[1], 0U);
    }
    for (const std::uint64_t id : ids) EXPECT_TRUE(gone_now(id)) << id;
    std::filesystem::remove_all(dir);
}

// The run's deadline ends the same tree, a child that closed its outputs
// included, and the run says the child had not exited.
TEST(ChildProcessTree, TheDeadlineEndsTheWholeTree) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    auto child = ChildProcess::spawn("/bin/sh", {"-c", escaping_script(dir)}, {});
    ASSERT_TRUE(child.ok());
    const std::uint64_t session = pid_in(dir / "session");
    const std::uint64_t orphan = pid_in(dir / "orphan");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto out = child.value().run("ignored", RunBounds{deadline});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, std::errc::timed_out);
    EXPECT_FALSE(child.value().output_so_far().exited);
    EXPECT_TRUE(gone_now(session));
    EXPECT_TRUE(gone_now(orphan));
    std::filesystem::remove_all(dir);
}

// A SIGKILL of the process that owns the run (the suite) leaves nothing of
// the tree: the supervisor sees its control socket close and ends it.
TEST(ChildProcessTree, ASigkillOfTheOwnerEndsTheWholeTree) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        const std::string script = escaping_script(dir) + "; : > '" + dir.string() + "/survived'";
        auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, {});
        if (!child.ok()) ::_exit(3);
        for (;;) ::pause();
    }
    const std::uint64_t session = pid_in(dir / "session");
    const std::uint64_t orphan = pid_in(dir / "orphan");
    ASSERT_NE(session, 0U);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_TRUE(test_support::process_ends_within(session, std::chrono::seconds(5)));
    EXPECT_TRUE(test_support::process_ends_within(orphan, std::chrono::seconds(5)));
    std::filesystem::remove_all(dir);
}

// Without the supervisor (VELL_TEST_NO_SUPERVISOR=1) the child leads a
// process group of its own, and what stays in the group ends with the run:
// destroyed, or at the deadline.
TEST(ChildProcessTree, WithoutTheSupervisorTheGroupEndsWithTheRun) {
    test_support::SavedEnvironment saved{"VELL_TEST_NO_SUPERVISOR"};
    test_support::set_env("VELL_TEST_NO_SUPERVISOR", "1");
    const auto dir = test_support::make_scratch_dir("child-tree-");
    for (const bool by_deadline : {false, true}) {
        const auto file = dir / (by_deadline ? "deadline" : "destroyed");
        const std::string script = "sleep 60 & echo $! > '" + file.string() + "'; echo started; wait";
        std::uint64_t grandchild = 0;
        {
            auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, {});
            ASSERT_TRUE(child.ok());
            grandchild = pid_in(file);
            ASSERT_NE(grandchild, 0U);
            EXPECT_EQ(::getpgid(static_cast<pid_t>(grandchild)), child.value().pid()) << "no supervisor between";
            if (by_deadline) {
                auto out = child.value().collect(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
                ASSERT_FALSE(out.ok());
                EXPECT_EQ(out.error().code, std::errc::timed_out);
            }
        }
        EXPECT_TRUE(test_support::process_ends_within(grandchild, std::chrono::seconds(5))) << by_deadline;
    }
    std::filesystem::remove_all(dir);
}

// Without the supervisor, destroying the owner of a child that still runs
// kills its group before it waits: the child never gets to its own end.
TEST(ChildProcessTree, WithoutTheSupervisorDestroyingTheOwnerKillsTheGroupFirst) {
    test_support::SavedEnvironment saved{"VELL_TEST_NO_SUPERVISOR"};
    test_support::set_env("VELL_TEST_NO_SUPERVISOR", "1");
    const auto dir = test_support::make_scratch_dir("child-tree-");
    const std::string d = dir.string();
    std::uint64_t grandchild = 0;
    std::uint64_t leader = 0;
    {
        auto child = ChildProcess::spawn(
            "/bin/sh", {"-c", "sleep 60 & echo $! > '" + d + "/grandchild'; sleep 5; : > '" + d + "/ended'"}, {});
        ASSERT_TRUE(child.ok());
        leader = static_cast<std::uint64_t>(child.value().pid());
        grandchild = pid_in(dir / "grandchild");
        ASSERT_NE(grandchild, 0U);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ended")) << "the destructor waited for the child's own end";
    EXPECT_TRUE(gone_now(leader));
    EXPECT_TRUE(test_support::process_ends_within(grandchild, std::chrono::seconds(5)));
    std::filesystem::remove_all(dir);
}

// The supervisor's walk reads each process's parent after the last ")" of
// its name: a process named "x) 1 2 (y" in a session of its own, outside the
// tool's group, is found and ended like any other.
TEST(ChildProcessTree, TheSupervisorEndsADescendantWhoseNameHoldsAParenthesis) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    const std::string d = dir.string();
    std::uint64_t odd = 0;
    {
        auto child = ChildProcess::spawn(
            "/bin/sh",
            {"-c", "ln -s /bin/sleep '" + d + "/x) 1 2 (y' && setsid '" + d + "/x) 1 2 (y' 60 >/dev/null 2>&1 & "
                   "echo $! > '" + d + "/odd'; exec >/dev/null 2>&1; sleep 60"},
            {});
        ASSERT_TRUE(child.ok());
        odd = pid_in(dir / "odd");
        ASSERT_NE(odd, 0U);
        for (int i = 0; i < 400; ++i) {  // until the name is the link's
            std::ifstream comm("/proc/" + std::to_string(odd) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "x) 1 2 (y") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(::getpgid(static_cast<pid_t>(odd)), child.value().pid()) << "it left the tool's group";
    }
    EXPECT_TRUE(gone_now(odd)) << "process " << odd;
    ::kill(static_cast<pid_t>(odd), SIGKILL);
    std::filesystem::remove_all(dir);
}

// The supervisor's process id, as /proc shows the program's parent.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(close + 4)));
}

// SIGINT, SIGHUP and SIGQUIT end the supervisor's tree as SIGTERM does: it
// ends every process below it and then exits by itself, so the run ends
// without a supervisor failure (one killed by the signal would fail it).
TEST(ChildProcessTree, TheSupervisorEndsItsTreeOnEachInterruptSignal) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        auto child = ChildProcess::spawn("/bin/sh", {"-c", escaping_script(dir)}, {});
        ASSERT_TRUE(child.ok());
        const std::uint64_t session = pid_in(dir / "session");
        const std::uint64_t orphan = pid_in(dir / "orphan");
        ASSERT_NE(session, 0U);
        const pid_t supervisor = parent_of(child.value().pid());
        ASSERT_GT(supervisor, 1);
        ASSERT_NE(supervisor, ::getpid());
        ::kill(supervisor, signal_number);
        const auto out = child.value().collect(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        ASSERT_TRUE(out.ok()) << signal_number << ": " << out.error().describe();
        EXPECT_EQ(out.value().exit_code, -SIGKILL) << signal_number;
        EXPECT_TRUE(gone_now(session)) << signal_number;
        EXPECT_TRUE(gone_now(orphan)) << signal_number;
        std::filesystem::remove(dir / "session");
        std::filesystem::remove(dir / "orphan");
    }
    std::filesystem::remove_all(dir);
}

// A child that kills or stops its supervisor fails the run at once, saying
// so, with a deadline and without one, and whether or not the kernel gives
// pidfds; every process of the tree is gone when the run returns (the suite
// took them as orphans and ended them).
TEST(ChildProcessTree, AKilledOrStoppedSupervisorFailsTheRunAndItsTreeEnds) {
    const auto dir = test_support::make_scratch_dir("child-tree-");
    struct Row {
        const char* attack;
        const char* says;
    };
    for (const Row& row : {Row{"kill -KILL $PPID; sleep 60", "was killed by signal 9 (SIGKILL)"},
                           Row{"kill -STOP $PPID; exit 0", "was stopped, and was killed"}}) {
        for (const bool deadline : {true, false}) {
            for (const bool pidfds : {true, false}) {
                native::detail::refuse_process_descriptors(!pidfds);
                const std::string label = std::string(row.attack) + (deadline ? ", deadline" : "") +
                                          (pidfds ? ", pidfds" : ", no pidfds");
                const std::string script = "setsid sleep 60 >/dev/null 2>&1 & echo $! > '" + dir.string() +
                                           "/session'; (sleep 60 & echo $! > '" + dir.string() + "/nested'; wait) & " +
                                           "sleep 0.2; " + row.attack;
                auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, {});
                ASSERT_TRUE(child.ok());
                const std::uint64_t session = pid_in(dir / "session");
                const std::uint64_t nested = pid_in(dir / "nested");
                ASSERT_NE(nested, 0U) << label;
                const auto started = std::chrono::steady_clock::now();
                const auto out = child.value().collect(
                    deadline ? std::optional(started + std::chrono::seconds(30)) : std::nullopt);
                ASSERT_FALSE(out.ok()) << label;
                EXPECT_EQ(out.error().code, std::errc::owner_dead) << label;
                EXPECT_NE(out.error().describe().find(row.says), std::string::npos)
                    << label << ": " << out.error().describe();
                EXPECT_TRUE(gone_now(session)) << label;
                EXPECT_TRUE(gone_now(nested)) << label;
                EXPECT_EQ(child.value().pid(), -1) << label;
                std::filesystem::remove(dir / "session");
                std::filesystem::remove(dir / "nested");
            }
        }
    }
    native::detail::refuse_process_descriptors(false);
    std::filesystem::remove_all(dir);
}

// A child that has exited while a process it left holds its output is seen
// as exited, with its own exit code, and the run says for how long the
// outputs stayed open after that.
TEST(ChildProcessTree, AChildThatExitedWhileItsOutputIsHeldIsSeenAsExited) {
    for (const char* owner : {"0", "1"}) {
        test_support::SavedEnvironment saved{"VELL_TEST_NO_SUPERVISOR"};
        test_support::set_env("VELL_TEST_NO_SUPERVISOR", owner);
        auto child = ChildProcess::spawn("/bin/sh", {"-c", "sleep 60 & exit 7"}, {});
        ASSERT_TRUE(child.ok());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        const auto out = child.value().run({}, RunBounds{deadline});
        ASSERT_FALSE(out.ok());
        const ProcessOutput& seen = child.value().output_so_far();
        EXPECT_TRUE(seen.exited) << owner;
        EXPECT_EQ(seen.exit_code, 7) << owner;
        EXPECT_TRUE(seen.stdout_open && seen.stderr_open) << owner;
        EXPECT_GT(seen.held_after_exit, std::chrono::steady_clock::duration::zero()) << owner;
    }
}

// The input is written in the same loop that reads the outputs: a child that
// echoes much more than a pipe holds, before it has read all of its input,
// never deadlocks the run; each output keeps its first part and counts all.
TEST(ChildProcessRun, WritesAndReadsInOneLoopAndKeepsTheFirstPart) {
    auto child = ChildProcess::spawn("/bin/cat", {}, {});
    ASSERT_TRUE(child.ok());
    const std::string input(8 << 20, 'i');
    RunBounds bounds;
    bounds.keep_bytes = 1000;
    bounds.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto out = child.value().run(input, bounds);
    ASSERT_TRUE(out.ok()) << out.error().describe();
    EXPECT_EQ(out.value().stdout_bytes, std::string(1000, 'i'));
    EXPECT_EQ(out.value().stdout_size, input.size());
    EXPECT_EQ(out.value().input_written, input.size());
    EXPECT_FALSE(out.value().input_refused);
    EXPECT_TRUE(out.value().cut());
}

}  // namespace tree_owner
}  // namespace
}  // namespace runner::platform
