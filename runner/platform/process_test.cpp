#include "runner/platform/process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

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

}  // namespace
}  // namespace runner::platform
