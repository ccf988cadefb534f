#include "runner/platform/live_resources.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace runner::platform::native {

// A recorded child leads a process group of its own (see ChildProcess): the
// group goes with it. The child is not reaped yet, so its id still names
// that group.
void kill_child(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void wait_child(pid_t pid, int* status) noexcept {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

std::atomic<bool> g_refuse_descriptors{false};

// Sleeps until `deadline` at most, and for `step` at most, in whatever signal
// mask the thread has: a signal that cuts the sleep short only shortens it.
void nap(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds step) noexcept {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    const auto span =
        std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(left), step);
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const long long ns = until.tv_nsec + span.count();
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Without a descriptor to wait on: waitpid without blocking, asked again
// after a short sleep until the child is reaped or the deadline has passed.
bool poll_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    constexpr std::chrono::milliseconds kStep{1};
    for (;;) {
        const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid) return true;
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) return errno == ECHILD;  // not ours to wait for: reaped already
        if (std::chrono::steady_clock::now() >= deadline) return false;
        nap(deadline, kStep);
    }
}

}  // namespace

namespace detail {
void refuse_process_descriptors(bool refuse) noexcept { g_refuse_descriptors.store(refuse); }
}  // namespace detail

// The kernel's descriptor of a process, readable once it has ended, makes the
// wait one poll with a limit.
bool wait_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    const int fd = g_refuse_descriptors.load() ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return poll_killed_child(pid, deadline);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
        if (ready >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    return reaped == pid;
}

void remove_tree(const std::filesystem::path& root, std::error_code& ec) noexcept {
    std::filesystem::remove_all(root, ec);
}

void exit_now(int status) noexcept { ::_exit(status); }

}  // namespace runner::platform::native
