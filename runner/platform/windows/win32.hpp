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

// Calls `create` (a CreateProcess call for a program started suspended)
// until it succeeds, fails otherwise than with ERROR_INTERNAL_ERROR, or has
// been tried `attempts` times; its last result. Wine now and then reports
// that error for a large program whose new process died while being loaded;
// a program started suspended has run none of its own code by then, so
// starting it again cannot hide anything it did.
template <typename Create>
BOOL create_suspended_process(Create create, int attempts = 3) {
    for (int attempt = 1;; ++attempt) {
        if (create()) return TRUE;
        if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt >= attempts) return FALSE;
    }
}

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
