#pragma once

// The turn that vell processes take at a perch's spool around its write
// transactions (apart from SQLite's own locks on the file): POSIX: an flock
// on the perch directory; Windows: an exclusive LockFileEx on one byte of the
// perch's spool.db far past any data SQLite writes or locks. Either way a
// waiter sleeps in the kernel until the holder lets go or its deadline comes
// (lock_wait.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vell::platform {

class TurnLock {
public:
    // Takes the turn at the spool of `perch` (whose spool.db exists),
    // waiting until `deadline`. Nullopt when it did not come: `timed_out`
    // when the wait ran out, else `error` says why (the whole message after
    // the step that wanted the turn).
    static std::optional<TurnLock> take(const std::filesystem::path& perch,
                                        std::chrono::steady_clock::time_point deadline, bool& timed_out,
                                        std::string& error);

    TurnLock(TurnLock&& other) noexcept;
    TurnLock& operator=(TurnLock&&) = delete;
    TurnLock(const TurnLock&) = delete;
    ~TurnLock();  // lets the next one have its turn

private:
    explicit TurnLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // POSIX: the descriptor; Windows: the file's HANDLE; -1 once moved from
};

}  // namespace vell::platform
