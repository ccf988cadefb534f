#include "tool/platform/lock_wait.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tool/fault.hpp"

namespace vell::platform {

LockOutcome take_with_deadline(const LockCalls& calls, std::chrono::steady_clock::time_point deadline, long& error) {
    const long at_once = calls.try_now();
    if (at_once == 0) return LockOutcome::taken;
    if (at_once != calls.busy) {
        error = at_once;
        return LockOutcome::failed;
    }
    pause_point("turn-busy");

    // Shared with the waiting thread, which may outlive this call.
    struct Wait {
        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false;
        bool given_up = false;
        long result = 0;
    };
    const auto shared = std::make_shared<Wait>();
    try {
        std::thread([shared, wait = calls.wait, let_go = calls.let_go] {
            const long result = wait();
            std::unique_lock lock(shared->mutex);
            if (shared->given_up) {
                lock.unlock();
                let_go();
                return;
            }
            shared->result = result;
            shared->finished = true;
            shared->ended.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        error = -1;
        return LockOutcome::failed;
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->ended.wait_until(lock, deadline, [&] { return shared->finished; })) {
        shared->given_up = true;
        return LockOutcome::timed_out;
    }
    if (shared->result != 0) {
        error = shared->result;
        return LockOutcome::failed;
    }
    return LockOutcome::taken;
}

}  // namespace vell::platform
