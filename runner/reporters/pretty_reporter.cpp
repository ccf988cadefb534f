/*
 * Prints test events as readable text through out_, building a test's line from a head, a coloured
 * verdict, an optional time and a newline. When multithreaded_ is false, the start event writes
 * the head and the result event completes the line; otherwise the result event writes it whole. A
 * failed write ends the method early and goes back to the caller.
 */
#include "runner/reporters/pretty_reporter.hpp"

namespace runner::reporters {

IoStatus PrettyReporter::report_test_discovered(const TestDescriptor& desc, std::string_view kind_word) {
    return out_.emit_text(desc.name + ": " + std::string(kind_word) + "\n");
}

namespace {
std::string counted(std::uint64_t n, const char* noun) {
    // Only 1 takes the bare noun: 1 gives "1 test", 0 gives "0 tests".
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}
}  // namespace

IoStatus PrettyReporter::report_discovery_end(const ListTally& tally) {
    if (tally.tests != 0 || tally.benchmarks != 0) RUNNER_TRY(out_.emit_text("\n"));
    return out_.emit_text(counted(tally.tests, "test") + ", " + counted(tally.benchmarks, "benchmark") + "\n");
}

IoStatus PrettyReporter::report_test_start(const TestDescriptor& desc) {
    // Several tests may be running, so a head written now could be followed by another test's
    // output.
    if (multithreaded_) return {};
    return out_.emit_test_head(desc);
}

// Called by report_result only when timing_ is set, which the limits lookup relies on.
IoStatus PrettyReporter::emit_time_suffix(const TestDescriptor& desc, Duration exec_time) {
    const std::string suffix = " <" + format_seconds(exec_time, 3) + ">";
    if (!out_.use_colour()) return out_.emit_text(suffix);
    const TimeLimits limits = timing_->limits_for(desc.kind);
    // Tested before warn, or a time past both limits would come out yellow. A time equal to a
    // limit counts as reaching it.
    if (exec_time >= limits.critical) return out_.emit_coloured(suffix, colour::red);
    if (exec_time >= limits.warn) return out_.emit_coloured(suffix, colour::yellow);
    return out_.emit_text(suffix);
}

IoStatus PrettyReporter::report_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                       std::optional<Duration> exec_time, std::string_view, const RunTally&) {
    if (multithreaded_) RUNNER_TRY(out_.emit_test_head(desc));
    using K = TestOutcome::Kind;
    switch (outcome.kind) {
        case K::Ok: RUNNER_TRY(out_.emit_coloured("ok", colour::green)); break;
        case K::Failed:
        case K::FailedWithMessage: RUNNER_TRY(out_.emit_coloured("FAILED", colour::red)); break;
        case K::Ignored: RUNNER_TRY(out_.emit_coloured("ignored", colour::yellow)); break;
        case K::TimeLimitFailed: RUNNER_TRY(out_.emit_coloured("FAILED (time limit exceeded)", colour::red)); break;
    }
    if (timing_ && exec_time) RUNNER_TRY(emit_time_suffix(desc, *exec_time));
    return out_.emit_text("\n");
}

IoResult<bool> PrettyReporter::report_run_end(const RunTally& tally) {
    if (tally.options.show_output) RUNNER_TRY(out_.emit_outcome_section(tally.successes, "successes"));
    if (tally.failed != 0) {
        // A run that failed only on time limits may have nothing to list here, so no empty section
        // is printed.
        if (!tally.failures.empty()) RUNNER_TRY(out_.emit_outcome_section(tally.failures, "failures"));
        if (!tally.time_failures.empty())
            RUNNER_TRY(out_.emit_outcome_section(tally.time_failures, "failures (time limit exceeded)"));
    }
    RUNNER_TRY(out_.emit_summary(tally));
    return tally.failed == 0;
}

}  // namespace runner::reporters
