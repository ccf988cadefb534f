#pragma once

#include <cstdint>
#include <optional>

#include "runner/records.hpp"
#include "runner/terminal/console_sink.hpp"

namespace runner::reporters {

// One JSON object per line for every listing and run event, each line
// written with one write call as the event arrives. Never uses colour.
class JsonReporter final : public RunReporter {
public:
    explicit JsonReporter(terminal::ConsoleSink sink) : sink_(std::move(sink)) {}

    IoStatus report_discovery_start() override;
    IoStatus report_test_discovered(const TestDescriptor& desc, std::string_view kind_word) override;
    IoStatus report_discovery_end(const ListTally& tally) override;
    IoStatus report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    IoStatus report_test_start(const TestDescriptor& desc) override;
    IoStatus report_timeout(const TestDescriptor& desc) override;
    IoStatus report_result(const TestDescriptor& desc, const TestOutcome& outcome, std::optional<Duration> exec_time,
                           std::string_view captured_output, const RunTally& tally) override;
    IoResult<bool> report_run_end(const RunTally& tally) override;

private:
    // Writes one whole line (with its line feed) and flushes it.
    IoStatus emit_line(std::string_view line);

    terminal::ConsoleSink sink_;
};

}  // namespace runner::reporters
