#include "runner/platform/live_resources.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace runner::platform::native {

void kill_child(pid_t pid) noexcept { ::kill(pid, SIGKILL); }

void wait_child(pid_t pid, int* status) noexcept {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

void remove_tree(const std::filesystem::path& root, std::error_code& ec) noexcept {
    std::filesystem::remove_all(root, ec);
}

void exit_now(int status) noexcept { ::_exit(status); }

}  // namespace runner::platform::native
