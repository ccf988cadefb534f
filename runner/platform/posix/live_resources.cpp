#include "runner/platform/live_resources.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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

// The kernel's descriptor of a process, readable once it has ended, makes the
// wait one with a limit; where the kernel has none, the child was sent
// SIGKILL, which it cannot ignore, and is waited for as any other.
bool wait_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        wait_child(pid, nullptr);
        return true;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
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
