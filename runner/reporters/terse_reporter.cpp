/*
 * Prints one coloured character for a passing or ignored test and a whole line for a failure.
 * report_run_start must come first, as it stores the total shown in progress text. line_column_
 * counts the marks on the unfinished line, which a failure has to close before printing its own.
 */
#include "runner/reporters/terse_reporter.hpp"

namespace runner::reporters {

IoStatus TerseReporter::report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    announced_total_ = test_count;
    return out_.emit_run_start(test_count, shuffle_seed);
}

IoStatus TerseReporter::emit_short(std::string_view mark, std::uint8_t c) {
    RUNNER_TRY(out_.emit_coloured(mark, c));
    ++results_printed_;
    ++line_column_;
    return {};
}

IoStatus TerseReporter::emit_progress() {
    RUNNER_TRY(out_.emit_text(" " + std::to_string(results_printed_) + "/" + std::to_string(announced_total_) + "\n"));
    line_column_ = 0;
    return {};
}

IoStatus TerseReporter::report_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                      std::optional<Duration>, std::string_view, const RunTally&) {
    using K = TestOutcome::Kind;
    switch (outcome.kind) {
        case K::Ok: return emit_short(".", colour::green);
        case K::Ignored: return emit_short("i", colour::yellow);
        case K::Failed:
        case K::FailedWithMessage:
        case K::TimeLimitFailed:
            break;
    }
    // After two passes in a run of five, a failure first closes the line as ".. 2/5" and is itself
    // counted only afterwards. A second failure right behind it finds line_column_ at 0 and prints
    // no progress.
    if (line_column_ != 0) RUNNER_TRY(emit_progress());
    ++results_printed_;
    RUNNER_TRY(out_.emit_text(desc.name + " --- "));
    RUNNER_TRY(out_.emit_coloured("FAILED", colour::red));
    return out_.emit_text("\n");
}

IoResult<bool> TerseReporter::report_run_end(const RunTally& tally) {
    if (tally.options.show_output) RUNNER_TRY(out_.emit_outcome_section(tally.successes, "successes"));
    // Time-limit failures count as failed but are not listed here.
    if (tally.failed != 0) RUNNER_TRY(out_.emit_outcome_section(tally.failures, "failures"));
    RUNNER_TRY(out_.emit_summary(tally));
    // False means that tests failed; a write error is returned separately, before this point.
    return tally.failed == 0;
}

}  // namespace runner::reporters
