#include "tool/platform/environment.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <optional>

#include "tool/platform/windows/win32.hpp"

namespace vell::platform {
namespace {

// The variable's value in UTF-16; empty when unset or empty.
std::wstring env_wide(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // too small: `length` counts the terminator
    }
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const std::wstring value = env_wide(name);
    if (value.empty()) return std::nullopt;
    return win32::narrow(value);
}

std::optional<std::filesystem::path> env_path(const char* name) {
    std::wstring value = env_wide(name);
    if (value.empty()) return std::nullopt;
    return std::filesystem::path(std::move(value));
}

std::optional<std::filesystem::path> home_directory() {
    if (auto home = env_path("HOME")) return home;
    return env_path("USERPROFILE");
}

// The C runtime's argv is in the ANSI code page, which cannot hold every
// id; the command line itself is UTF-16.
std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

void binary_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
}

void survive_broken_pipes() {}  // a write to a pipe without a reader fails; there is no signal

// A WriteFile to a pipe that fails as its reader goes away may report none of
// the bytes written although the reader had some of them. So the first byte
// goes alone: a failure then means that nothing went out, and a failure
// after it counts that byte at least. Every call is bounded below 4 GiB. A
// pipe in non-blocking mode (PIPE_NOWAIT, the host's choice) that is full
// takes what fits, maybe nothing, and says it succeeded: no failure of the
// reader, so the write waits in short sleeps for it to make room, and fails
// there only when it makes none for `wait_limit`.
std::size_t write_standard_output(const char* data, std::size_t size, std::chrono::milliseconds wait_limit) {
    using Clock = std::chrono::steady_clock;
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return 0;
    std::size_t taken = 0;
    std::optional<Clock::time_point> give_up;  // while the reader makes no room
    DWORD pause_ms = 1;
    while (taken < size) {
        const std::size_t rest = size - taken;
        const DWORD chunk = taken == 0 ? 1 : static_cast<DWORD>(rest < (1u << 30) ? rest : (1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(out, data + taken, chunk, &wrote, nullptr)) {
            taken += wrote;
            break;
        }
        taken += wrote;
        if (wrote > 0) {
            give_up.reset();
            pause_ms = 1;
            continue;
        }
        if (!give_up) give_up = Clock::now() + wait_limit;
        if (Clock::now() >= *give_up) break;
        ::Sleep(pause_ms);
        pause_ms = pause_ms < 16 ? pause_ms * 2 : 16;
    }
    return taken;
}

}  // namespace vell::platform
