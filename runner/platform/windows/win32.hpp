#pragma once

// What the Windows implementations share: text and path conversion at the
// edges (the project's strings are UTF-8, the system's are UTF-16), system
// errors as IoError, and an owner for kernel handles.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "runner/io_error.hpp"

namespace runner::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The system's description of `code`, then " (os error N)", as on POSIX.
IoError error_from(DWORD code);
IoError last_error();

// The name of the job that holds the process tree of the tool run whose
// first process has `child_id` (see ChildProcess).
std::wstring run_job_name(DWORD child_id);

// Owner of one kernel handle; closes it on destruction.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace runner::platform::win32
