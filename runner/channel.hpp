#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace runner {

// An unbounded queue with many senders and one receiver. Share it through a
// std::shared_ptr: a sender that outlives the receiver still sends without
// error, and what it sent is dropped with the channel.
template <class T>
class Channel {
public:
    using Clock = std::chrono::steady_clock;

    void send(T value) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
    }

    // Waits as long as it takes for the next value.
    T receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        return pop_front();
    }

    // Waits for the next value until `deadline` at most; nothing when the
    // deadline passed first (also when it had already passed).
    std::optional<T> receive_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return std::nullopt;
        return pop_front();
    }

    // The next value if one is waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        return pop_front();
    }

private:
    T pop_front() {
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
};

}  // namespace runner
