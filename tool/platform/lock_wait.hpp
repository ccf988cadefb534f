#pragma once

// The wait with a deadline for a lock that only a blocking call can take
// (flock, LockFileEx on a synchronous handle), shared by the POSIX and the
// Windows turn at the spool.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace vell::platform {

// The system calls behind one lock, each given its own copy of the handle.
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

// The one owner of a handle that a lock is taken on: as it ends, it lets go
// of the lock, if held, and closes the handle.
class LockHandle {
public:
    explicit LockHandle(LockCalls calls) : calls_(std::move(calls)) {}
    LockHandle(LockHandle&& other) noexcept : calls_(std::move(other.calls_)) { other.calls_.let_go = nullptr; }
    LockHandle& operator=(LockHandle&&) = delete;
    LockHandle(const LockHandle&) = delete;
    ~LockHandle() {
        if (calls_.let_go) calls_.let_go();
    }

    const LockCalls& calls() const { return calls_; }

private:
    LockCalls calls_;
};

// Why take_with_deadline() came back without the lock.
struct LockRefusal {
    bool timed_out = false;  // the deadline came first
    long error = 0;          // else the system's code, or -1 when no thread could be started
};

// Takes the lock on `handle` at once when it is free. Else the blocking wait
// runs on a thread of its own while this one waits for that thread until
// `deadline` on a condition variable: no signal takes part, so neither a
// signal mask nor a disposition the process inherited, nor a timer firing
// early, can stretch the wait. Returns the handle with the lock held, or
// nullopt and why. The handle lives in the state this thread shares with the
// waiting one, and whichever is done with it last ends it: a lock that comes
// after the deadline is let go, and the handle closed, by the waiting thread.
std::optional<LockHandle> take_with_deadline(LockHandle handle, std::chrono::steady_clock::time_point deadline,
                                             LockRefusal& refusal);

}  // namespace vell::platform
