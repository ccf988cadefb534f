#include "tool/platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "tool/platform/windows/win32.hpp"

namespace vell::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long replace_file waits for other processes to close the target.
constexpr auto kReplaceLimit = std::chrono::seconds(2);

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    bool close() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

private:
    HANDLE h_;
};

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!file.valid()) return std::nullopt;
    // Only a file on disk: a console, pipe or serial port could block a read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > limit) return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr) || data.size() + got > limit) return std::nullopt;
        if (got == 0) return data;
        data.append(buf, got);
    }
}

bool touch(const std::filesystem::path& path, std::string* error) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens (or creates) the link itself, never
    // what it points to.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD code = ERROR_SUCCESS;
    if (!file.valid()) {
        // A marker that is there but cannot be opened for writing (read-only,
        // a directory) is there all the same; a link is not.
        code = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info)) {
            code = ::GetLastError();
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            code = ERROR_CANT_ACCESS_FILE;
        } else if (!file.close()) {
            code = ::GetLastError();
        }
    }
    if (code == ERROR_SUCCESS) return true;
    if (error != nullptr) *error = win32::describe(code);
    return false;
}

bool write_new_file(const std::filesystem::path& path, std::string_view content) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    bool ok = true;
    while (ok && !content.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        ok = ::WriteFile(file.get(), content.data(), chunk, &written, nullptr) && written > 0;
        content.remove_prefix(written);
    }
    if (!file.close()) ok = false;
    if (!ok) ::DeleteFileW(path.c_str());
    return ok;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A process reading `to` (another vell's read_small_file, a virus
    // scanner) makes the replacement fail with a sharing violation or a
    // denied access until it closes the file: short waits, for a while.
    const auto give_up = std::chrono::steady_clock::now() + kReplaceLimit;
    std::minstd_rand pause(std::random_device{}());
    for (;;) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        const DWORD code = ::GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) return false;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500 + pause() % 4500));
    }
}

}  // namespace vell::platform
