/*
 * Turns listing and run events into JSON lines. Each report method builds the whole text of its
 * object first and then hands it to emit_line, which writes and flushes it under the console lock.
 * Text taken from descriptors, outcomes and captured output passes through quoted, while counts
 * and durations go in as bare numbers. Nothing is kept from one event to the next except the sink,
 * so totals come from the caller's tally and the lines appear in the order of the calls.
 */
#include "runner/reporters/json_reporter.hpp"

#include <mutex>
#include <string>

#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "runner/reporters/escape.hpp"

// Written by hand: no JSON library keeps this key order, this spacing and this number form of durations.

namespace runner::reporters {
namespace {

// Every text value is decoded as UTF-8 with replacement first: a name or a
// message with invalid bytes must not make the line unreadable.
std::string quoted(std::string_view text) { return "\"" + json_escape(vell_common::decode_utf8_lossy(text)) + "\""; }

// Plain decimal digits over the full unsigned 64-bit range, up to 18446744073709551615, which a
// shuffle seed may reach.
std::string number(std::uint64_t n) { return std::to_string(n); }

}  // namespace

// Holds the console lock while writing, so the captured output that a dying
// test thread dumps never lands inside a line.
IoStatus JsonReporter::emit_line(std::string_view line) {
    std::lock_guard lock(console_mutex());
    RUNNER_TRY(sink_.write(line));
    // Noted after the write and under the same lock, so no other holder of the lock can run
    // between the two.
    platform::note_stdout_written(line);
    return sink_.flush();
}

IoStatus JsonReporter::report_discovery_start() {
    return emit_line("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
}

IoStatus JsonReporter::report_test_discovered(const TestDescriptor& desc, std::string_view kind_word) {
    return emit_line("{ \"type\": " + quoted(kind_word) + ", \"event\": \"discovered\", \"name\": " +
                     quoted(desc.name) + ", \"ignore\": " + (desc.ignore ? "true" : "false") +
                     ", \"ignore_message\": " + quoted(desc.ignore_message.value_or("")) +
                     ", \"source_path\": " + quoted(desc.source_path) + ", \"start_line\": " +
                     number(desc.start_line) + ", \"start_col\": " + number(desc.start_col) +
                     ", \"end_line\": " + number(desc.end_line) + ", \"end_col\": " + number(desc.end_col) +
                     " }\n");
}

// Ignored entries are already part of the other counts, so they are not added to the total: 2
// tests of which 1 is ignored give a total of 2.
IoStatus JsonReporter::report_discovery_end(const ListTally& tally) {
    return emit_line("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " + number(tally.tests) +
                     ", \"benchmarks\": " + number(tally.benchmarks) + ", \"total\": " +
                     number(tally.tests + tally.benchmarks) + ", \"ignored\": " + number(tally.ignored) + " }\n");
}

IoStatus JsonReporter::report_run_start(std::uint64_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    std::string line = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " + number(test_count);
    // Without a seed the key is left out, not written as null.
    if (shuffle_seed) line += ", \"shuffle_seed\": " + number(*shuffle_seed);
    return emit_line(line + " }\n");
}

IoStatus JsonReporter::report_test_start(const TestDescriptor& desc) {
    return emit_line("{ \"type\": \"test\", \"event\": \"started\", \"name\": " + quoted(desc.name) + " }\n");
}

IoStatus JsonReporter::report_timeout(const TestDescriptor& desc) {
    return emit_line("{ \"type\": \"test\", \"event\": \"timeout\", \"name\": " + quoted(desc.name) + " }\n");
}

IoStatus JsonReporter::report_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                     std::optional<Duration> exec_time, std::string_view captured_output,
                                     const RunTally& tally) {
    using K = TestOutcome::Kind;
    // The default covers plain failures, failures with a message and time limits alike; the keys
    // added below tell them apart.
    const char* event = "failed";
    if (outcome.kind == K::Ok) event = "ok";
    if (outcome.kind == K::Ignored) event = "ignored";
    std::string line = "{ \"type\": \"test\", \"name\": " + quoted(desc.name) + ", \"event\": \"" + event + "\"";
    if (exec_time) line += ", \"exec_time\": " + json_seconds(*exec_time);
    // Empty output never gets a key. Output of a passing test needs show_output, while that of any
    // other outcome is written regardless.
    if (!captured_output.empty() && (outcome.kind != K::Ok || tally.options.show_output))
        line += ", \"stdout\": " + quoted(captured_output);
    // An outcome has one kind, so a line carries a message or a reason but not both.
    if (outcome.kind == K::FailedWithMessage) line += ", \"message\": " + quoted(outcome.message);
    if (outcome.kind == K::TimeLimitFailed) line += ", \"reason\": \"time limit exceeded\"";
    return emit_line(line + " }\n");
}

IoResult<bool> JsonReporter::report_run_end(const RunTally& tally) {
    // The event word and the returned verdict both test tally.failed against zero, so the line and
    // the caller's result agree. Change them together.
    std::string line = "{ \"type\": \"suite\", \"event\": \"" + std::string(tally.failed == 0 ? "ok" : "failed") +
                       "\", \"passed\": " + number(tally.passed) + ", \"failed\": " + number(tally.failed) +
                       ", \"ignored\": " + number(tally.ignored) + ", \"measured\": " + number(tally.measured) +
                       ", \"filtered_out\": " + number(tally.filtered_out);
    if (tally.suite_time) line += ", \"exec_time\": " + json_seconds(*tally.suite_time);
    RUNNER_TRY(emit_line(line + " }\n"));
    return tally.failed == 0;
}

}  // namespace runner::reporters
