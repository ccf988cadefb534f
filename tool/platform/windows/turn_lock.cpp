#include "tool/platform/turn_lock.hpp"

#include <windows.h>

#include <utility>

#include "common/path_text.hpp"
#include "tool/platform/lock_wait.hpp"
#include "tool/platform/windows/win32.hpp"
#include "tool/text.hpp"

namespace vell::platform {
namespace {

// The byte of spool.db that stands for the turn: at 2^62, past the largest
// database SQLite can make and far from its own lock bytes at 1 GiB, so the
// lock never bars SQLite's reads or writes, and no file of its own is left in
// the perch. A lock past the end of a file is allowed.
constexpr DWORD kTurnOffsetHigh = 0x40000000;

long lock_turn(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.OffsetHigh = kTurnOffsetHigh;
    return ::LockFileEx(file, flags, 0, 1, 0, &at) ? 0 : static_cast<long>(::GetLastError());
}

// Unlocked before the close: the system frees a closed handle's locks only
// some time later.
void let_go_of(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = kTurnOffsetHigh;
    ::UnlockFileEx(file, 0, 1, 0, &at);
    ::CloseHandle(file);
}

}  // namespace

// LockFileEx waits in the kernel, and is woken as soon as the holder lets go,
// only on a synchronous handle, where it cannot be given a time limit: it
// runs on a thread of its own (lock_wait.hpp). (An overlapped LockFileEx
// waited on with a limit would do on Windows itself, but wine never
// completes one that had to wait, and the tests run under wine.)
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
    LockCalls calls;
    calls.try_now = [file] { return lock_turn(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY); };
    calls.busy = ERROR_LOCK_VIOLATION;
    calls.wait = [file] { return lock_turn(file, LOCKFILE_EXCLUSIVE_LOCK); };
    calls.let_go = [file] { let_go_of(file); };
    LockRefusal refusal;
    auto held = take_with_deadline(LockHandle(std::move(calls)), deadline, refusal);
    if (held) return TurnLock(std::move(*held));
    timed_out = refusal.timed_out;
    error = "cannot lock the spool for its turn: " +
            (timed_out           ? win32::describe(ERROR_LOCK_VIOLATION)
             : refusal.error < 0 ? std::string("no thread to wait on")
                                 : win32::describe(static_cast<DWORD>(refusal.error))) +
            " (spool " + quote_text(vell_common::path_to_utf8(spool)) + ")";
    return std::nullopt;
}

}  // namespace vell::platform
