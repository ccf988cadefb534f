/*
 * Reads the process's environment, arguments and id through POSIX calls; an empty variable counts
 * as unset for text, paths and home alike.
 */
#include "tool/platform/environment.hpp"

#include <unistd.h>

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

}  // namespace vell::platform
