/*
 * Keeps the list of tests under way and turns it into the line an interrupt prints.
 * note_test_started hands out a token, which note_test_ended takes to remove that entry.
 * interrupted_line may read the list while other threads change it, so all three hold the same
 * mutex. The line wait limit is kept apart, in an atomic.
 */
#include "runner/platform/signals.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "runner/platform/file.hpp"

namespace runner::platform {
namespace {

struct RunningTests {
    std::mutex mutex;
    std::uint64_t next_token = 0;
    std::vector<std::pair<std::uint64_t, std::string>> started;  // in start order
};

// Never destroyed: threads left running at exit may still reach it.
RunningTests& running_tests() {
    static auto* instance = new RunningTests;
    return *instance;
}

}  // namespace

std::uint64_t note_test_started(std::string_view name) {
    RunningTests& r = running_tests();
    std::lock_guard lock(r.mutex);
    // The token, not the name, identifies an entry, so two running tests of the same name stay
    // distinct.
    const std::uint64_t token = r.next_token++;
    r.started.emplace_back(token, std::string(name));
    return token;
}

void note_test_ended(std::uint64_t token) {
    RunningTests& r = running_tests();
    std::lock_guard lock(r.mutex);
    // The remaining tests keep their start order; an unknown token removes nothing.
    std::erase_if(r.started, [token](const auto& test) { return test.first == token; });
}

namespace detail {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_line_wait_limit{kLineWaitLimit.count()};

}  // namespace

std::string interrupted_line() {
    RunningTests& r = running_tests();
    std::lock_guard lock(r.mutex);
    if (r.started.empty()) return "interrupted; no test was running\n";
    std::string line = "interrupted; tests still running: ";
    for (std::size_t i = 0; i < r.started.size(); ++i) {
        if (i != 0) line += ", ";
        line += r.started[i].second;
    }
    line += '\n';
    return line;
}

std::chrono::milliseconds line_wait_limit() { return std::chrono::milliseconds(g_line_wait_limit.load()); }

void set_line_wait_limit(std::chrono::milliseconds limit) { g_line_wait_limit.store(limit.count()); }

}  // namespace detail

}  // namespace runner::platform
