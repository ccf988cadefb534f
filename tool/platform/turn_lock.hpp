#pragma once

// The turn that vell processes take at a perch's spool around its write
// transactions (apart from SQLite's own locks on the file): POSIX: an flock
// on the perch directory; Windows: an exclusive LockFileEx on one byte of the
// perch's spool.db far past any data SQLite writes or locks. Either way a
// waiter sleeps in the kernel until the holder lets go or its deadline comes
// (lock_wait.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tool/platform/lock_wait.hpp"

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

    TurnLock(TurnLock&&) noexcept = default;
    TurnLock& operator=(TurnLock&&) = delete;
    TurnLock(const TurnLock&) = delete;
    ~TurnLock() = default;  // lets the next one have its turn

private:
    explicit TurnLock(LockHandle held) : held_(std::move(held)) {}
    LockHandle held_;  // the handle (POSIX: the perch's descriptor; Windows: spool.db's) with the turn on it
};

}  // namespace vell::platform
