/*
 * Turns a blocking lock call into one with a deadline. One non-blocking try settles the free case
 * without a thread; when the lock is busy, a detached thread blocks in the kernel and reports its
 * result through a shared state guarded by a mutex.
 */
#include "tool/platform/lock_wait.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tool/fault.hpp"

namespace vell::platform {

std::optional<LockHandle> take_with_deadline(LockHandle handle, std::chrono::steady_clock::time_point deadline,
                                             LockRefusal& refusal) {
    refusal = {};
    const long at_once = handle.calls().try_now();
    if (at_once == 0) return handle;
    if (at_once != handle.calls().busy) {
        refusal.error = at_once;
        return std::nullopt;
    }
    pause_point("turn-busy");

    // Shared with the waiting thread, which may outlive this call.
    struct Wait {
        explicit Wait(LockHandle h) : handle(std::move(h)) {}
        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false;
        long result = 0;
        std::optional<LockHandle> handle;  // taken out by this thread once the lock is its
    };
    const auto shared = std::make_shared<Wait>(std::move(handle));
    try {
        // `wait` is copied out of the handle here, before this thread can take the handle away.
        std::thread([shared, wait = shared->handle->calls().wait] {
            const long result = wait();
            std::lock_guard lock(shared->mutex);
            shared->result = result;
            shared->finished = true;
            shared->ended.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        refusal.error = -1;
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    // The predicate catches a result that arrived before this wait began, and ignores spurious
    // wake-ups.
    if (!shared->ended.wait_until(lock, deadline, [&] { return shared->finished; })) {
        refusal.timed_out = true;
        return std::nullopt;
    }
    if (shared->result != 0) {
        refusal.error = shared->result;
        return std::nullopt;
    }
    // Empties the shared state, so its end cannot release the lock the caller now owns.
    return std::exchange(shared->handle, std::nullopt);
}

}  // namespace vell::platform
