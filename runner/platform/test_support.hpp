#pragma once

// The few system calls the runner's own tests make themselves (the library's
// facilities are what they test), in one form that builds on POSIX and on
// Windows. Test code only.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace runner::test_support {

#ifdef _WIN32
// UTF-8 to UTF-16 for a test's environment value; each byte that is not part
// of well-formed UTF-8 becomes a lone surrogate (U+DC80 to U+DCFF), so a value
// that is not text on POSIX is not text on Windows either.
inline std::wstring widen_escaping(std::string_view text) {
    std::wstring wide;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        const int converted = length == 0 || i + length > text.size()
                                  ? 0
                                  : ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i,
                                                          static_cast<int>(length), nullptr, 0);
        if (converted <= 0) {
            wide.push_back(static_cast<wchar_t>(0xDC00 + byte));
            ++i;
            continue;
        }
        std::wstring piece(static_cast<std::size_t>(converted), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, text.data() + i, static_cast<int>(length), piece.data(), converted);
        wide += piece;
        i += length;
    }
    return wide;
}
#endif

// Whether the console sink always has a terminal handle: on Windows the
// console backend is its last fallback, and it cannot fail.
#ifdef _WIN32
inline constexpr bool kTerminalHandleAlwaysExists = true;
#else
inline constexpr bool kTerminalHandleAlwaysExists = false;
#endif

// The path that the runner's own file calls open for UTF-8 text `text`: the
// bytes on POSIX; on Windows the text in UTF-16, a byte that is not UTF-8
// becoming U+FFFD, as the runner converts it.
inline std::filesystem::path system_path(const std::string& text) {
#ifdef _WIN32
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(text);
#endif
}

// The descriptors above the standard three that a child started now would
// inherit.
inline std::set<int> inheritable_descriptors() {
    std::set<int> found;
#ifdef _WIN32
    for (int fd = 3; fd < 2048; ++fd) {
        const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
        DWORD flags = 0;
        if (handle != INVALID_HANDLE_VALUE && ::GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT))
            found.insert(fd);
    }
#else
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
    }
#endif
    return found;
}

// Sets a variable of the process's environment, an empty value included.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(widen_escaping(name).c_str(), widen_escaping(value).c_str());
#else
    ::setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    ::SetEnvironmentVariableW(widen_escaping(name).c_str(), nullptr);
#else
    ::unsetenv(name);
#endif
}

// Keeps the values that a test is about to change of the process's
// environment and puts each back when it ends (unset again when it was
// unset), so that a test leaves the environment as it found it.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) saved_.push_back({name, read(name)});
    }
    ~SavedEnvironment() {
        for (const Saved& entry : saved_) restore(entry);
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
#ifdef _WIN32
    using Value = std::optional<std::wstring>;
    static Value read(const char* name) {
        const std::wstring wide = widen_escaping(name);
        const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (size == 0) return std::nullopt;
        std::wstring value(size, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
        value.resize(length);
        return value;
    }
    struct Saved {
        std::string name;
        Value value;
    };
    static void restore(const Saved& entry) {
        ::SetEnvironmentVariableW(widen_escaping(entry.name).c_str(), entry.value ? entry.value->c_str() : nullptr);
    }
#else
    using Value = std::optional<std::string>;
    static Value read(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? Value(value) : std::nullopt;
    }
    struct Saved {
        std::string name;
        Value value;
    };
    static void restore(const Saved& entry) {
        if (entry.value) {
            ::setenv(entry.name.c_str(), entry.value->c_str(), 1);
        } else {
            ::unsetenv(entry.name.c_str());
        }
    }
#endif
    std::vector<Saved> saved_;
};

// Lets a write into a pipe without a reader fail with EPIPE instead of
// killing the process (POSIX); Windows reports the error anyway.
inline void ignore_broken_pipe_signal() {
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

// A pipe whose ends the tools the tests start never inherit: [0] reads, [1] writes.
inline int make_pipe(int fds[2]) {
#ifdef _WIN32
    return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
#else
    return ::pipe2(fds, O_CLOEXEC);
#endif
}

inline void close_fd(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
}

// Runs `check` with the descriptor of standard output pointing at `fd`.
template <class Check>
auto with_stdout(int fd, Check check) {
    std::fflush(stdout);
#ifdef _WIN32
    const int saved = ::_dup(1);
    ::_dup2(fd, 1);
    auto result = check();
    ::_dup2(saved, 1);
    ::_close(saved);
#else
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    auto result = check();
    ::dup2(saved, 1);
    ::close(saved);
#endif
    return result;
}

// What has reached the read end of a pipe so far, without waiting for more.
inline std::string read_available(int fd) {
    std::string out;
    char buffer[4096];
#ifdef _WIN32
    const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD available = 0;
    while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        const int n = ::_read(fd, buffer, available < sizeof buffer ? available : sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
#else
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::fcntl(fd, F_SETFL, flags);
#endif
    return out;
}

// The processors in the process's affinity mask, asked of the system directly.
inline std::size_t affinity_processor_count() {
#ifdef _WIN32
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    ::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask);
    std::size_t count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
}

// A file created or truncated for writing; its descriptor.
inline int open_for_writing(const std::filesystem::path& path) {
#ifdef _WIN32
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, 0600);
#else
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
}

// A new directory below the system's temporary directory, named `prefix`
// and random letters.
inline std::filesystem::path make_scratch_dir(const std::string& prefix) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += static_cast<char>('a' + engine() % 26);
        const auto path = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(path)) return path;
    }
    throw std::runtime_error("no scratch directory could be made");
}

// How much of a thread's name the system keeps, and the name it keeps for
// the calling thread (Windows: its description, empty where the system has
// no descriptions).
#ifdef _WIN32
inline constexpr std::size_t kOsThreadNameLimit = std::string::npos;
inline std::string os_thread_name() {
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto get = reinterpret_cast<Get>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "GetThreadDescription")));
    PWSTR description = nullptr;
    if (get == nullptr || FAILED(get(::GetCurrentThread(), &description)) || description == nullptr) return {};
    std::string name;
    for (const wchar_t* p = description; *p != L'\0'; ++p) name += static_cast<char>(*p);  // the tests' names are ASCII
    ::LocalFree(description);
    return name;
}
#else
inline constexpr std::size_t kOsThreadNameLimit = 15;
inline std::string os_thread_name() {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}
#endif

// The size of the calling thread's stack.
inline std::size_t current_stack_size() {
#ifdef _WIN32
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
#else
    std::size_t stack = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    return stack;
#endif
}

// Whether the process `pid` has ended, or ends within `limit`: gone, or on
// POSIX a zombie (its parent, perhaps an init that never reaps, has yet to
// reap it). Test code: a test reads a process id the tool printed.
inline bool process_ends_within(std::uint64_t pid, std::chrono::milliseconds limit) {
#ifdef _WIN32
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
#else
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (stat == nullptr) return true;
        char line[512] = {};
        const bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        const std::string text = read ? line : "";
        const auto paren = text.rfind(')');
        if (!read || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z')) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#endif
}

}  // namespace runner::test_support
