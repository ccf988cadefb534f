// The wait for a killed child, with the kernel's process descriptor and as
// where the kernel refuses one (older kernels, seccomp): either way it reaps a
// child that has ended, and gives up at its deadline on one that has not.

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "runner/platform/live_resources.hpp"

namespace runner::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child that ends by itself after `seconds` unless killed first: a wait
// without a limit would return only then, and report it ended.
pid_t start_sleeper(int seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        timespec span{seconds, 0};
        while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    return pid;
}

TEST(WaitForAKilledChild, ReapsAnEndedChildAndGivesUpOnALiveOneAtTheDeadline) {
    struct Row {
        const char* label;
        bool refuse_descriptor;
        bool kill_first;
    };
    const Row rows[] = {
        {"descriptor_killed", false, true},
        {"descriptor_alive", false, false},
        {"no_descriptor_killed", true, true},
        {"no_descriptor_alive", true, false},
    };
    for (const Row& row : rows) {
        native::detail::refuse_process_descriptors(row.refuse_descriptor);
        const pid_t pid = start_sleeper(3);
        ASSERT_GT(pid, 0) << row.label;
        if (row.kill_first) ::kill(pid, SIGKILL);
        const auto limit = row.kill_first ? live::kChildEndLimit : std::chrono::milliseconds(300);
        const auto started = Clock::now();
        const bool ended = native::wait_killed_child(pid, started + limit);
        const auto took = Clock::now() - started;
        native::detail::refuse_process_descriptors(false);
        if (row.kill_first) {
            EXPECT_TRUE(ended) << row.label;
            EXPECT_LT(took, limit / 2) << row.label << ": the wait for a child that had ended ran on";
            // Without a descriptor the end is asked for in short steps: a
            // child killed just before is seen within a few of them, never
            // after a whole second.
            EXPECT_LT(took, 500ms) << row.label << ": the wait for a killed child is polled in long steps";
            errno = 0;
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << row.label << ": not reaped";
            EXPECT_EQ(errno, ECHILD) << row.label;
        } else {
            EXPECT_FALSE(ended) << row.label << ": a child that had not ended counted as ended";
            EXPECT_LT(took, 2s) << row.label << ": the wait ran past its deadline";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

}  // namespace
}  // namespace runner::platform
