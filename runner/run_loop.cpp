#include "runner/run_loop.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "runner/channel.hpp"
#include "runner/platform/cpu_count.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/signals.hpp"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;
using CompletionChannel = Channel<TestCompletion>;

constexpr std::chrono::nanoseconds kNoticeInterval = std::chrono::seconds(60);
std::atomic<std::chrono::nanoseconds::rep> g_notice_interval{kNoticeInterval.count()};
std::atomic<bool> g_left_tests_running{false};

// What a worker needs; owned by the worker, so nothing refers back to the
// loop after a fail-fast stop.
struct WorkerJob {
    std::size_t test_id = 0;
    TestDescriptor desc;
    bool capture = true;
    std::optional<TimeOptions> timing;
    std::shared_ptr<CompletionChannel> channel;
};

FailureSite test_site(const TestDescriptor& desc) { return {desc.source_path, desc.start_line, desc.start_col}; }

// Calls the test function; the failure's message when it failed. The failure
// report is written here, while the test's capture is still in place.
std::optional<std::string> call_test(const TestDescriptor& desc) {
    try {
        if (desc.run == nullptr) fail("test has no function to run");
        desc.run();
        return std::nullopt;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        report_current_exception(test_site(desc));
        return current_exception_message();
    }
}

// How a test ended, given whether it was expected to fail and the message of
// its failure, if it failed. A should_panic test passes only by failing, and
// with an expected text only by a failure whose message contains it.
TestOutcome judge_outcome(const ShouldPanic& expectation, const std::optional<std::string>& failure) {
    switch (expectation.mode) {
        case ShouldPanic::Mode::No: break;
        case ShouldPanic::Mode::Yes:
            return failure ? TestOutcome::ok() : TestOutcome::failed_with_message("test did not panic as expected");
        case ShouldPanic::Mode::YesWithMessage:
            if (!failure) return TestOutcome::failed_with_message("test did not panic as expected");
            if (failure->find(expectation.expected) != std::string::npos) return TestOutcome::ok();
            return TestOutcome::failed_with_message("panic did not contain expected string\n      panic message: \"" +
                                                    *failure + "\"\n expected substring: \"" +
                                                    expectation.expected + "\"");
    }
    return failure ? TestOutcome::failed() : TestOutcome::ok();
}

void run_test_job(const WorkerJob& job) {
    auto buffer = std::make_shared<CaptureBuffer>();
    CaptureHandle previous;
    if (job.capture) previous = set_output_capture(buffer);
    std::optional<Clock::time_point> start;
    if (job.timing) start = Clock::now();
    const std::optional<std::string> failure = call_test(job.desc);
    std::optional<Duration> exec_time;
    if (start) exec_time = std::chrono::duration_cast<Duration>(Clock::now() - *start);
    if (job.capture) set_output_capture(std::move(previous));

    TestOutcome outcome = judge_outcome(job.desc.should_panic, failure);
    if (outcome.kind == TestOutcome::Kind::Ok && job.timing && job.timing->fail_on_excess &&
        *exec_time >= job.timing->limits_for(job.desc.kind).critical) {
        outcome = TestOutcome::time_limit_failed();
    }
    job.channel->send(TestCompletion{job.test_id, job.desc, std::move(outcome), exec_time, buffer->contents()});
}

// A started test as the loop keeps it.
struct RunningTest {
    Thread thread;                   // not joinable when the test ran without one
    bool ended_by_failure = false;   // for a test that ran on the loop's thread
    std::uint64_t noted = 0;         // its token among the tests an interrupt names
};

class RunLoop {
public:
    RunLoop(const RunConfig& config, const EventCallback& on_event)
        : config_(config), on_event_(on_event), channel_(std::make_shared<CompletionChannel>()) {}
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    // Tests still running now (a fail-fast stop, an output error) are left to
    // themselves: their threads are detached.
    ~RunLoop() {
        if (!running_.empty()) g_left_tests_running.store(true);
    }

    IoStatus run(std::vector<NumberedTest> tests, std::size_t slots) {
        return slots <= 1 ? run_serial(std::move(tests)) : run_concurrent(std::move(tests), slots);
    }

private:
    IoStatus run_serial(std::vector<NumberedTest> tests) {
        for (NumberedTest& test : tests) {
            RUNNER_TRY(on_event_(event::TestStart{test.desc}));
            const std::size_t test_id = test.test_id;
            start(std::move(test));
            // The only test running has sent its completion before its thread
            // ends: after the join the completion is waiting, so the loop
            // sleeps once per test, not twice.
            const bool ended_by_failure = join(test_id);
            TestCompletion completion = channel_->receive();
            judge_end(completion, ended_by_failure);
            const bool stop = config_.fail_fast && completion.outcome.is_failure();
            RUNNER_TRY(on_event_(event::TestResult{std::move(completion)}));
            if (stop) return {};
        }
        return {};
    }

    IoStatus run_concurrent(std::vector<NumberedTest> tests, std::size_t slots) {
        struct Notice {
            std::size_t test_id;
            TestDescriptor desc;
            Clock::time_point deadline;
        };
        std::deque<Notice> notices;  // in start order, so deadlines ascend
        std::size_t next = 0;
        while (next < tests.size() || !running_.empty()) {
            while (running_.size() < slots && next < tests.size()) {
                NumberedTest& test = tests[next++];
                const Clock::time_point deadline = Clock::now() + detail::notice_interval();
                RUNNER_TRY(on_event_(event::TestStart{test.desc}));
                notices.push_back({test.test_id, test.desc, deadline});
                start(std::move(test));
            }
            std::optional<TestCompletion> completion;
            while (!completion) {
                if (notices.empty()) {
                    completion = channel_->receive();
                    continue;
                }
                completion = channel_->receive_until(notices.front().deadline);
                const Clock::time_point now = Clock::now();
                while (!notices.empty() && notices.front().deadline <= now) {
                    Notice notice = std::move(notices.front());
                    notices.pop_front();
                    // A test whose completion is in hand has ended, although
                    // it is still in the running set until it is joined.
                    const bool ended = completion && completion->test_id == notice.test_id;
                    if (!ended && running_.count(notice.test_id) != 0) {
                        RUNNER_TRY(on_event_(event::TestTimeout{std::move(notice.desc)}));
                    }
                }
            }
            judge_end(*completion, join(completion->test_id));
            // A notice whose test has ended would only be dropped at its
            // deadline; dropped from the front now, the queue holds no more
            // than the tests started since the oldest one still running.
            while (!notices.empty() && running_.count(notices.front().test_id) == 0) notices.pop_front();
            const bool stop = config_.fail_fast && completion->outcome.is_failure();
            RUNNER_TRY(on_event_(event::TestResult{std::move(*completion)}));
            if (stop) return {};
        }
        return {};
    }

    void start(NumberedTest test) {
        const bool force_ignore = !config_.run_test_entries;
        RunningTest& entry = running_[test.test_id];
        entry.noted = platform::note_test_started(test.desc.name);
        if (force_ignore || test.desc.ignore) {
            channel_->send(TestCompletion{test.test_id, std::move(test.desc), TestOutcome::ignored(), std::nullopt, {}});
            return;
        }
        WorkerJob job{test.test_id, std::move(test.desc), !config_.nocapture, config_.timing, channel_};
        std::string name = job.desc.name;
        auto spawned = detail::try_spawn_thread(std::move(name), false, [job] { run_test_job(job); });
        if (auto* thread = std::get_if<Thread>(&spawned)) {
            entry.thread = std::move(*thread);
            return;
        }
        const int err = std::get<int>(spawned);
        if (err != EAGAIN) {
            fatal("failed to spawn thread to run test: " + std::generic_category().message(err));
        }
        // The system is short of threads: run the test here instead.
        entry.ended_by_failure = detail::run_as_thread([&job] { run_test_job(job); }, SourceLocation::current());
    }

    // Takes a test out of the running set and waits for its thread to end;
    // true when the thread ended by a failure.
    bool join(std::size_t test_id) {
        auto it = running_.find(test_id);
        if (it == running_.end()) return false;
        RunningTest entry = std::move(it->second);
        running_.erase(it);
        const bool ended_by_failure = entry.thread.joinable() ? entry.thread.join() : entry.ended_by_failure;
        platform::note_test_ended(entry.noted);
        return ended_by_failure;
    }

    static void judge_end(TestCompletion& completion, bool ended_by_failure) {
        if (ended_by_failure && completion.outcome.kind == TestOutcome::Kind::Ok) {
            completion.outcome = TestOutcome::failed_with_message("panicked after reporting success");
        }
    }

    const RunConfig& config_;
    const EventCallback& on_event_;
    std::shared_ptr<CompletionChannel> channel_;
    std::unordered_map<std::size_t, RunningTest> running_;
};

}  // namespace

std::optional<std::uint64_t> seed_from_clock(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    if (since_epoch.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(since_epoch.count());
}

std::variant<std::size_t, std::string> thread_count_from_setting(std::string_view value) {
    const auto parsed = platform::parse_unsigned_decimal(value);
    if (parsed && *parsed > 0 && *parsed <= SIZE_MAX) return static_cast<std::size_t>(*parsed);
    std::string message = "TEST_THREADS is `";
    message += value;
    message += "`, should be a positive integer.";
    return message;
}

std::size_t default_thread_count() {
    // A value that is not valid text counts as absent.
    if (const auto value = platform::environment_variable("TEST_THREADS");
        value && vell_common::is_valid_utf8(*value)) {
        auto count = thread_count_from_setting(*value);
        if (auto* message = std::get_if<std::string>(&count)) fatal(*message);
        return std::get<std::size_t>(count);
    }
    return platform::available_parallelism().value_or(1);
}

IoStatus execute_run(const RunConfig& config, std::span<const TestDescriptor> entries,
                     const EventCallback& on_event) {
    const std::size_t registered = entries.size();
    std::vector<NumberedTest> tests;
    {
        std::vector<TestDescriptor> selected = select_tests(config, entries);
        tests.reserve(selected.size());
        for (TestDescriptor& desc : selected) tests.push_back({tests.size(), std::move(desc)});
    }  // the emptied selection is freed before the run, not after it
    RUNNER_TRY(on_event(event::FilteredOut{registered - tests.size()}));

    std::optional<std::uint64_t> seed = config.shuffle_seed;
    if (!seed && config.shuffle) {
        seed = seed_from_clock(std::chrono::system_clock::now());
        if (!seed) fatal("Failed to get system time");
    }
    RUNNER_TRY(on_event(event::RunStart{tests.size(), seed}));

    const std::size_t slots =
        config.test_threads ? static_cast<std::size_t>(*config.test_threads) : default_thread_count();
    if (seed) seeded_shuffle(*seed, tests);

    RunLoop loop(config, on_event);
    return loop.run(std::move(tests), slots);
}

bool run_left_tests_running() { return g_left_tests_running.load(); }

namespace detail {
std::chrono::nanoseconds notice_interval() { return std::chrono::nanoseconds(g_notice_interval.load()); }
void set_notice_interval(std::chrono::nanoseconds interval) { g_notice_interval.store(interval.count()); }
}  // namespace detail

}  // namespace runner
