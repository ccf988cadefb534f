#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/io_error.hpp"
#include "runner/platform/file.hpp"
#include "runner/registry.hpp"

namespace runner {

using Duration = std::chrono::nanoseconds;

struct TimeLimits {
    Duration warn;
    Duration critical;
};

struct TimeOptions {
    bool fail_on_excess = false;
    TimeLimits unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    TimeLimits integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    TimeLimits doc{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

    // The limits for a test kind; Unknown always uses 60 s and 120 s.
    TimeLimits limits_for(TestKind kind) const;
};

enum class IgnoredMode { No, Yes, Only };
enum class ColorChoice { Auto, Always, Never };
enum class OutputFormat { Pretty, Terse, Json, Junit };

struct RunConfig {
    bool list = false;
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    bool exclude_should_panic = false;
    IgnoredMode ignored_mode = IgnoredMode::No;
    bool run_test_entries = true;
    bool bench = false;
    std::optional<std::string> logfile;
    bool nocapture = false;
    ColorChoice color = ColorChoice::Auto;
    OutputFormat format = OutputFormat::Pretty;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    std::optional<std::uint64_t> test_threads;  // at least 1 when present
    std::optional<TimeOptions> timing;
    bool fail_fast = false;
    bool force_run_in_process = false;
    bool show_output = false;
};

struct TestOutcome {
    enum class Kind { Ok, Failed, FailedWithMessage, Ignored, TimeLimitFailed };
    Kind kind = Kind::Ok;
    std::string message;  // FailedWithMessage only

    static TestOutcome ok() { return {Kind::Ok, {}}; }
    static TestOutcome failed() { return {Kind::Failed, {}}; }
    static TestOutcome failed_with_message(std::string m) { return {Kind::FailedWithMessage, std::move(m)}; }
    static TestOutcome ignored() { return {Kind::Ignored, {}}; }
    static TestOutcome time_limit_failed() { return {Kind::TimeLimitFailed, {}}; }

    bool is_failure() const {
        return kind == Kind::Failed || kind == Kind::FailedWithMessage || kind == Kind::TimeLimitFailed;
    }
    bool operator==(const TestOutcome&) const = default;
};

// What a worker hands back for one test.
struct TestCompletion {
    std::size_t test_id = 0;
    TestDescriptor desc;
    TestOutcome outcome;
    std::optional<Duration> exec_time;  // only when timing is on
    std::string captured;               // raw bytes; empty when not capturing
};

namespace event {
struct FilteredOut { std::uint64_t count; };
struct RunStart { std::uint64_t test_count; std::optional<std::uint64_t> shuffle_seed; };
struct TestStart { TestDescriptor desc; };
struct TestTimeout { TestDescriptor desc; };
struct TestResult { TestCompletion completion; };
}  // namespace event

using RunEvent = std::variant<event::FilteredOut, event::RunStart, event::TestStart, event::TestTimeout,
                              event::TestResult>;

// One (descriptor, captured output) pair kept for the summary sections.
struct TestOutput {
    TestDescriptor desc;
    std::string captured;
};

struct RunTally {
    explicit RunTally(const RunConfig& config) : options(config) {}

    std::optional<platform::File> log;
    std::uint64_t total = 0;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t ignored = 0;
    std::uint64_t filtered_out = 0;
    std::uint64_t measured = 0;
    std::optional<Duration> suite_time;
    std::vector<TestOutput> failures;
    std::vector<TestOutput> successes;
    std::vector<TestOutput> time_failures;
    const RunConfig& options;

    // Counts one result and keeps its output for the summary sections.
    void update(const TestCompletion& completion);
};

struct ListTally {
    std::optional<platform::File> log;
    std::uint64_t tests = 0;
    std::uint64_t benchmarks = 0;
    std::uint64_t ignored = 0;
};

// The report interface. A listing drives report_discovery_start, then
// report_test_discovered per selected entry, then report_discovery_end.
// A run drives report_run_start, then per test report_test_start, at most one
// report_timeout and report_result, then report_run_end. Every call returns
// an I/O error when output fails; the caller then stops at once.
class RunReporter {
public:
    virtual ~RunReporter() = default;

    virtual IoStatus report_discovery_start() = 0;
    virtual IoStatus report_test_discovered(const TestDescriptor& desc, std::string_view kind_word) = 0;
    virtual IoStatus report_discovery_end(const ListTally& tally) = 0;
    virtual IoStatus report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
    virtual IoStatus report_test_start(const TestDescriptor& desc) = 0;
    virtual IoStatus report_timeout(const TestDescriptor& desc) = 0;
    virtual IoStatus report_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                   std::optional<Duration> exec_time, std::string_view captured_output,
                                   const RunTally& tally) = 0;
    // Returns true when no test failed.
    virtual IoResult<bool> report_run_end(const RunTally& tally) = 0;
};

}  // namespace runner
