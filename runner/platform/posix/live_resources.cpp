#include "runner/platform/live_resources.hpp"
#include "runner/platform/posix/process_tree.hpp"
#include "runner/platform/posix/process_walk.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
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

namespace {

bool is_supervisor(pid_t pid) noexcept {
    Supervised& s = supervised();
    const std::lock_guard lock(s.mutex);
    return std::find(s.pids.begin(), s.pids.end(), pid) != s.pids.end();
}

}  // namespace

bool is_stopped(pid_t pid) noexcept {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
        (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED)) {
        return true;
    }
    // Stopped under a tracer, whose waits take the stop instead of ours.
    ProcessStat stat;
    return read_process_stat(pid, stat) && (stat.state == 'T' || stat.state == 't');
}

namespace {
std::atomic<bool> g_subreaper{false};
}  // namespace

void become_subreaper() noexcept {
    if (!g_subreaper.exchange(true)) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// The one helper that ends a run's tree. A supervisor is asked with SIGTERM
// and ends every process below it before it exits itself (a SIGKILL would
// leave its tree to run); one that is stopped cannot hear it, and is killed:
// its tree then comes to this process, whose orphan sweep ends it (see
// end_orphans). A child started without one leads a process group of its
// own, and the group goes with it; the child is not reaped yet (its owner
// reaps it only after this, under the live-resource lock), so its id still
// names that group and nothing else.
void kill_child(pid_t pid) noexcept {
    if (is_supervisor(pid)) {
        ::kill(pid, is_stopped(pid) ? SIGKILL : SIGTERM);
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

SupervisorEnd wait_supervisor_end(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    constexpr auto kStopCheck = std::chrono::milliseconds(20);
    const auto kill_and_wait = [pid] {
        ::kill(pid, SIGKILL);
        (void)wait_exited_child(pid, std::chrono::steady_clock::time_point::max());
    };
    for (;;) {
        if (has_ended(pid)) return SupervisorEnd::Exited;
        if (is_stopped(pid)) {
            kill_and_wait();
            return SupervisorEnd::Stopped;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_and_wait();
            return SupervisorEnd::Late;
        }
        (void)wait_exited_child(pid, std::min(deadline, now + kStopCheck));
    }
}

bool wait_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    if (is_supervisor(pid)) {
        // Stopped or late, it is killed; what was below it comes here.
        (void)wait_supervisor_end(pid, deadline);
    } else if (!wait_exited_child(pid, deadline)) {
        return false;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

namespace {

struct Recorded {
    std::span<const pid_t> pids;
    bool spare_starter = false;
};

bool not_recorded(pid_t child, void* context) noexcept {
    const auto* recorded = static_cast<const Recorded*>(context);
    if (recorded->spare_starter && is_run_starter(child)) return false;
    return std::find(recorded->pids.begin(), recorded->pids.end(), child) == recorded->pids.end();
}

}  // namespace

// Only a supervisor that died leaves orphans here (this process is a child
// subreaper once it has started one): every child not in `recorded` is one,
// and so is everything below it. Each round kills them (process_walk.hpp)
// and reaps the children among them; rounds go on while any is left, until
// `deadline`.
std::size_t end_orphans(std::span<const pid_t> recorded, std::chrono::steady_clock::time_point deadline,
                        bool spare_starter) noexcept {
    if (!g_subreaper.load()) return 0;  // no orphan ever comes here
    Recorded context{recorded, spare_starter};
    std::size_t killed = 0;
    for (bool first = true;; first = false) {
        pid_t children[256];
        int count = 0;
        const int signalled =
            kill_round(not_recorded, &context, !g_refuse_descriptors.load(), children, 256, &count);
        if (first) killed = static_cast<std::size_t>(signalled);
        if (count == 0) return killed;
        for (int i = 0; i < count; ++i) {
            while (::waitpid(children[i], nullptr, WNOHANG) < 0 && errno == EINTR) {
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return killed;
        nap(deadline, kPollStep);
    }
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
