#include "runner/platform/live_resources.hpp"
#include "runner/platform/posix/process_tree.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

namespace runner::platform::native {

namespace {

// The recorded children that are supervisors. Taken after the live-resource
// lock where both are held, never before it.
struct Supervised {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

Supervised& supervised() {
    static auto* instance = new Supervised;  // never destroyed: threads left running at exit may reach it
    return *instance;
}

}  // namespace

void note_supervised(pid_t pid, bool is_supervisor) noexcept {
    Supervised& s = supervised();
    const std::lock_guard lock(s.mutex);
    std::erase(s.pids, pid);
    if (is_supervisor) {
        try {
            s.pids.push_back(pid);
        } catch (...) {  // no memory: the supervisor still ends its tree when the suite ends
        }
    }
}

// The one helper that ends a run's tree. A supervisor is asked with SIGTERM
// and ends every process below it before it exits itself (a SIGKILL would
// leave its tree to run). A child started without one leads a process group
// of its own, and the group goes with it; the child is not reaped yet (its
// owner reaps it only after this, under the live-resource lock), so its id
// still names that group and nothing else.
void kill_child(pid_t pid) noexcept {
    bool is_supervisor = false;
    {
        Supervised& s = supervised();
        const std::lock_guard lock(s.mutex);
        is_supervisor = std::find(s.pids.begin(), s.pids.end(), pid) != s.pids.end();
    }
    if (is_supervisor) {
        ::kill(pid, SIGTERM);
        return;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void wait_child(pid_t pid, int* status) noexcept {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

std::atomic<bool> g_refuse_descriptors{false};

constexpr std::chrono::milliseconds kPollStep{1};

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

// Whether the child has ended, without reaping it; a child that is not ours
// to wait for (reaped already) counts as ended.
bool has_ended(pid_t pid) noexcept {
    for (;;) {
        siginfo_t info{};
        info.si_pid = 0;
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno == ECHILD;
        return info.si_pid != 0;
    }
}

}  // namespace

namespace detail {
void refuse_process_descriptors(bool refuse) noexcept { g_refuse_descriptors.store(refuse); }
}  // namespace detail

int open_process_descriptor(pid_t pid) noexcept {
    if (g_refuse_descriptors.load()) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The kernel's descriptor of the process makes the wait one poll with a
// limit; without one, the end is asked for again after a short sleep (a
// millisecond, never more, so a killed child's end is seen as it comes).
bool wait_exited_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    const int fd = open_process_descriptor(pid);
    if (fd < 0) {
        for (;;) {
            if (has_ended(pid)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            nap(deadline, kPollStep);
        }
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
        if (ready >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return has_ended(pid);
}

bool wait_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    if (!wait_exited_child(pid, deadline)) return false;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

SigpipeBlock::SigpipeBlock() noexcept {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (!was_pending_) {
        sigset_t pending;
        sigpending(&pending);
        const timespec zero{0, 0};
        if (sigismember(&pending, SIGPIPE) == 1) {
            while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void remove_tree(const std::filesystem::path& root, std::error_code& ec) noexcept {
    std::filesystem::remove_all(root, ec);
}

void exit_now(int status) noexcept { ::_exit(status); }

}  // namespace runner::platform::native
