#pragma once

#include <cstdint>

#include "runner/records.hpp"
#include "runner/reporters/console_writer.hpp"

namespace runner::reporters {

// One character per passing or ignored test; a failed test gets a line of
// its own after the progress of the line it interrupts. Writes as events
// arrive.
class TerseReporter final : public RunReporter {
public:
    TerseReporter(terminal::ConsoleSink sink, bool use_colour) : out_(std::move(sink), use_colour) {}

    IoStatus report_discovery_start() override { return {}; }
    IoStatus report_test_discovered(const TestDescriptor& desc, std::string_view kind_word) override {
        return out_.emit_text(desc.name + ": " + std::string(kind_word) + "\n");
    }
    IoStatus report_discovery_end(const ListTally&) override { return {}; }
    IoStatus report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    IoStatus report_test_start(const TestDescriptor&) override { return {}; }
    IoStatus report_timeout(const TestDescriptor& desc) override { return out_.emit_timeout(desc); }
    IoStatus report_result(const TestDescriptor& desc, const TestOutcome& outcome, std::optional<Duration> exec_time,
                           std::string_view captured_output, const RunTally& tally) override;
    IoResult<bool> report_run_end(const RunTally& tally) override;

private:
    IoStatus emit_short(std::string_view mark, std::uint8_t colour);
    IoStatus emit_progress();

    ConsoleWriter out_;
    std::uint64_t results_printed_ = 0;
    std::uint64_t line_column_ = 0;
    std::uint64_t announced_total_ = 0;
};

}  // namespace runner::reporters
