#include "runner/platform/signals.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runner/platform/console_lock.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/live_resources.hpp"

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

// Who has decided how the process ends: nobody yet, an interrupt, or the
// run itself.
enum class End { Open, Interrupted, Settled };
std::atomic<End> g_end{End::Open};

}  // namespace

void settle_run_end() {
    End open = End::Open;
    if (g_end.compare_exchange_strong(open, End::Settled) || open == End::Settled) return;
    // An interrupt ends the run: its watcher ends the process soon.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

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

// The line that names the tests noted as running, in the order they started.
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

}  // namespace

bool claim_interrupt() {
    End open = End::Open;
    return g_end.compare_exchange_strong(open, End::Interrupted);
}

std::chrono::milliseconds line_wait_limit() { return std::chrono::milliseconds(g_line_wait_limit.load()); }

void set_line_wait_limit(std::chrono::milliseconds limit) { g_line_wait_limit.store(limit.count()); }

std::unique_lock<std::recursive_timed_mutex> end_interrupted_run(std::span<const int> fds,
                                                                 std::chrono::milliseconds limit,
                                                                 std::chrono::steady_clock::time_point done_by) {
    std::unique_lock lock(console_mutex(), limit);
    if (lock.owns_lock()) {
        end_open_stdout_line();
        (void)write_all(2, interrupted_line());  // standard error: the note of standard output's line stays
    } else {
        point_at_null(fds);
    }
    const std::string kept = live::sweep_for_exit(done_by, true);
    if (lock.owns_lock()) {
        (void)write_all(2, kept);
        point_at_null(fds);
    }
    return lock;
}

}  // namespace detail

}  // namespace runner::platform
