#pragma once

#include <optional>

#include "runner/records.hpp"
#include "runner/reporters/console_writer.hpp"

namespace runner::reporters {

// One line per test: "test NAME ... ok". With one worker slot the head of
// the line is written before the test runs; with several, the whole line is
// written when the test completes. Writes as events arrive.
class PrettyReporter final : public RunReporter {
public:
    PrettyReporter(terminal::ConsoleSink sink, bool use_colour, bool multithreaded,
                   std::optional<TimeOptions> timing)
        : out_(std::move(sink), use_colour), multithreaded_(multithreaded), timing_(std::move(timing)) {}

    IoStatus report_discovery_start() override { return {}; }
    IoStatus report_test_discovered(const TestDescriptor& desc, std::string_view kind_word) override;
    IoStatus report_discovery_end(const ListTally& tally) override;
    IoStatus report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
        return out_.emit_run_start(test_count, shuffle_seed);
    }
    IoStatus report_test_start(const TestDescriptor& desc) override;
    IoStatus report_timeout(const TestDescriptor& desc) override { return out_.emit_timeout(desc); }
    IoStatus report_result(const TestDescriptor& desc, const TestOutcome& outcome, std::optional<Duration> exec_time,
                           std::string_view captured_output, const RunTally& tally) override;
    IoResult<bool> report_run_end(const RunTally& tally) override;

private:
    IoStatus emit_time_suffix(const TestDescriptor& desc, Duration exec_time);

    ConsoleWriter out_;
    bool multithreaded_;
    std::optional<TimeOptions> timing_;
};

}  // namespace runner::reporters
