#include "tool/platform/environment.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace vell::platform {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> env_path(const char* name) {
    auto text = env_text(name);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

std::optional<std::filesystem::path> home_directory() { return env_path("HOME"); }

// Needs argc of at least 1; with exactly 1 the range is empty.
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void binary_standard_streams() {}  // POSIX streams are bytes already

void survive_broken_pipes() {
    // A write to a closed pipe now returns -1 with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

// write() reports what it took before it failed (a pipe whose reader went
// away midway: the bytes that went in, then EPIPE on the next call). A
// descriptor in non-blocking mode (the host's choice, shared with it) says
// EAGAIN when it is full: that is no failure of the reader, so the write
// waits for room (POLLOUT) and goes on, each wait ending at `wait_limit`.
std::size_t write_standard_output(const char* data, std::size_t size, std::chrono::milliseconds wait_limit) {
    using Clock = std::chrono::steady_clock;
    std::size_t taken = 0;
    std::optional<Clock::time_point> give_up;  // while the reader makes no room
    while (taken < size) {
        const ssize_t n = ::write(STDOUT_FILENO, data + taken, size - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            give_up.reset();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        // Full for now: wait until the reader makes room or gives up
        // (POLLERR, POLLHUP: the next write says why), or the limit passes.
        if (!give_up) give_up = Clock::now() + wait_limit;
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - Clock::now()).count();
            if (left <= 0) break;
            ready = ::poll(&out, 1, static_cast<int>(std::min<decltype(left)>(left, 1 << 30)));
            if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
        }
        if (ready <= 0) break;  // the limit passed, or poll itself failed
    }
    return taken;
}

}  // namespace vell::platform
