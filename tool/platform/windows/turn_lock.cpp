#include "tool/platform/turn_lock.hpp"

#include <windows.h>

#include <random>
#include <thread>
#include <utility>

#include "common/path_text.hpp"
#include "tool/platform/windows/win32.hpp"
#include "tool/text.hpp"

namespace vell::platform {
namespace {

// The byte of spool.db that stands for the turn: at 2^62, past the largest
// database SQLite can make and far from its own lock bytes at 1 GiB, so the
// lock never bars SQLite's reads or writes, and no file of its own is left in
// the perch. A lock past the end of a file is allowed.
constexpr DWORD kTurnOffsetHigh = 0x40000000;

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// LockFileEx's own wait cannot be limited in time on a synchronous handle,
// so the turn is polled, with short random pauses.
std::optional<TurnLock> TurnLock::take(const std::filesystem::path& perch,
                                       std::chrono::steady_clock::time_point deadline, bool& timed_out,
                                       std::string& error) {
    timed_out = false;
    const std::filesystem::path spool = perch / "spool.db";
    // Shared like SQLite's own handles, so that neither bars the other.
    const HANDLE file = ::CreateFileW(spool.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open the spool " + quote_text(vell_common::path_to_utf8(spool)) + " for its turn: " +
                win32::describe(::GetLastError());
        return std::nullopt;
    }
    std::minstd_rand pause(std::random_device{}());
    for (;;) {
        OVERLAPPED at{};
        at.OffsetHigh = kTurnOffsetHigh;
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return TurnLock(reinterpret_cast<std::intptr_t>(file));
        const DWORD code = ::GetLastError();
        if (code != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(file);
            timed_out = code == ERROR_LOCK_VIOLATION;
            error = "cannot lock the spool for its turn: " + win32::describe(code) + " (spool " +
                    quote_text(vell_common::path_to_utf8(spool)) + ")";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + pause() % 1800));
    }
}

TurnLock::TurnLock(TurnLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TurnLock::~TurnLock() {
    if (handle_ == -1) return;
    OVERLAPPED at{};
    at.OffsetHigh = kTurnOffsetHigh;
    // Unlocked before the close: the system frees a closed handle's locks
    // only some time later.
    ::UnlockFileEx(handle_of(handle_), 0, 1, 0, &at);
    ::CloseHandle(handle_of(handle_));
}

}  // namespace vell::platform
