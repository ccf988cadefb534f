#pragma once

// The wait with a deadline for a lock that only a blocking call can take
// (flock, LockFileEx on a synchronous handle), shared by the POSIX and the
// Windows turn at the spool.

#include <chrono>
#include <functional>

namespace vell::platform {

// The system calls behind one lock, each given its own handle by copy.
struct LockCalls {
    // Tries once without waiting: 0 when taken, `busy` when another holds
    // the lock, else the system's error code.
    std::function<long()> try_now;
    long busy = 0;
    // Sleeps in the kernel until the lock is taken: 0, or the system's error
    // code. The kernel wakes it as soon as the holder lets go.
    std::function<long()> wait;
    // Lets go of the lock if it is held and closes the handle.
    std::function<void()> let_go;
};

enum class LockOutcome { taken, timed_out, failed };

// Takes the lock at once when it is free. Else `wait` runs on a thread of its
// own while this one waits for that thread until `deadline` on a condition
// variable: no signal takes part, so neither a signal mask nor a disposition
// the process inherited, nor a timer firing early, can stretch the wait.
// When the lock comes after the deadline, that thread lets it go itself, so
// it is either the caller's or nobody's; the handle is then that thread's to
// close (on `timed_out` the caller must leave it alone). On `failed`, `error`
// holds the system's code, or -1 when no thread could be started.
LockOutcome take_with_deadline(const LockCalls& calls, std::chrono::steady_clock::time_point deadline, long& error);

}  // namespace vell::platform
