/*
 * Runs the channel against real threads: order per sender while several send at once, receiving
 * with a deadline, and a send that outlives the receiving owner. Each test joins the threads it
 * starts before it returns, since destroying a joinable std::thread terminates the process.
 */
#include "runner/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Channel, EveryValueOfManySendersArrivesInEachSendersOrder) {
    Channel<std::pair<int, int>> channel;
    constexpr int kSenders = 4;
    constexpr int kPerSender = 500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&channel, s] {
            for (int i = 0; i < kPerSender; ++i) channel.send({s, i});
        });
    }
    std::map<int, int> next;
    for (int n = 0; n < kSenders * kPerSender; ++n) {
        const auto [sender, index] = channel.receive();
        // next[sender] starts at 0, so each sender's indexes must come as 0, 1, 2 and so on,
        // however the senders interleave.
        EXPECT_EQ(index, next[sender]++) << "sender " << sender;
    }
    for (auto& t : senders) t.join();
    EXPECT_FALSE(channel.try_receive().has_value());
}

TEST(Channel, ReceiveUntilAPassedDeadlineGivesWhatIsWaitingOrNothing) {
    Channel<int> channel;
    const auto past = Clock::now() - std::chrono::seconds(1);
    EXPECT_FALSE(channel.receive_until(past).has_value());
    channel.send(7);
    EXPECT_EQ(channel.receive_until(past), 7);
}

TEST(Channel, ReceiveUntilWakesForAValueSentWhileWaiting) {
    Channel<int> channel;
    std::thread sender([&channel] { channel.send(3); });
    // A deadline far away: only the value can end the wait.
    EXPECT_EQ(channel.receive_until(Clock::now() + std::chrono::hours(1)), 3);
    sender.join();
}

TEST(Channel, SendingAfterTheReceiverIsGoneIsHarmless) {
    auto channel = std::make_shared<Channel<std::string>>();
    std::weak_ptr<Channel<std::string>> watch = channel;
    // The closure holds its own reference, so the channel survives the reset below and goes with
    // the thread; the value nobody received must not keep it alive.
    std::thread late([sender = channel] { sender->send("late result"); });
    channel.reset();  // the receiver leaves first
    late.join();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace runner
