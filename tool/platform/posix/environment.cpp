#include "tool/platform/environment.hpp"

#include <unistd.h>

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

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void binary_standard_streams() {}  // POSIX streams are bytes already

void survive_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

// write() reports what it took before it failed (a pipe whose reader went
// away midway: the bytes that went in, then EPIPE on the next call).
std::size_t write_standard_output(const char* data, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size) {
        const ssize_t n = ::write(STDOUT_FILENO, data + taken, size - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return taken;
}

}  // namespace vell::platform
