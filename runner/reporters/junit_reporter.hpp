#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/records.hpp"
#include "runner/terminal/console_sink.hpp"

namespace runner::reporters {

// One JUnit XML document on one line. Collects the results of a run and
// writes the document when the run ends; before that only the XML
// declaration is out, so an interrupted run leaves an incomplete document.
// Only runs reach it: listing in this format goes to the pretty report.
class JunitReporter final : public RunReporter {
public:
    explicit JunitReporter(terminal::ConsoleSink sink) : sink_(std::move(sink)) {}

    IoStatus report_discovery_start() override { return {}; }
    IoStatus report_test_discovered(const TestDescriptor&, std::string_view) override { return {}; }
    IoStatus report_discovery_end(const ListTally&) override { return {}; }
    IoStatus report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
    IoStatus report_test_start(const TestDescriptor&) override { return {}; }
    IoStatus report_timeout(const TestDescriptor&) override { return {}; }
    IoStatus report_result(const TestDescriptor& desc, const TestOutcome& outcome, std::optional<Duration> exec_time,
                           std::string_view captured_output, const RunTally& tally) override;
    IoResult<bool> report_run_end(const RunTally& tally) override;

private:
    struct Pending {
        TestDescriptor desc;
        TestOutcome outcome;
        Duration duration;  // zero when not measured
        std::string captured;
    };

    IoStatus emit(std::string_view piece);

    terminal::ConsoleSink sink_;
    std::vector<Pending> pending_;  // completion order
};

}  // namespace runner::reporters
