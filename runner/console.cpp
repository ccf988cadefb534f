/*
 * Drives one reporter through a run or a listing. The public entries pick the console sink and
 * hand over to the detail functions, which build the reporter, open the optional log and only then
 * start reporting. A run reacts to the events execute_run passes to its callback, while a listing
 * loops over the selected tests itself. In both, one tally gathers the counts, owns the log file
 * and is handed to the reporter's closing call. Reporter calls are made under the console lock,
 * and a failed write is returned to the caller.
 */
#include "runner/console.hpp"

#include <chrono>
#include <mutex>

#include "runner/platform/console_lock.hpp"
#include "runner/platform/process.hpp"
#include "runner/reporters/console_writer.hpp"
#include "runner/reporters/json_reporter.hpp"
#include "runner/reporters/junit_reporter.hpp"
#include "runner/reporters/pretty_reporter.hpp"
#include "runner/reporters/terse_reporter.hpp"
#include "runner/run_loop.hpp"

namespace runner {
namespace {

// Having no log file configured is a success that holds an empty optional, so callers test the
// result for failure first and the optional for presence afterwards. An existing file is
// truncated, not appended to.
IoResult<std::optional<platform::File>> open_log(const RunConfig& config) {
    if (!config.logfile) return std::optional<platform::File>{};
    auto file = platform::File::create_truncate(*config.logfile);
    if (!file) return file.error();
    return std::optional<platform::File>(std::move(file.value()));
}

std::string outcome_word(const TestOutcome& outcome) {
    using K = TestOutcome::Kind;
    switch (outcome.kind) {
        case K::Ok: return "ok";
        case K::Failed: return "failed";
        case K::FailedWithMessage: return "failed: " + outcome.message;
        case K::Ignored: return "ignored";
        case K::TimeLimitFailed: return "failed (time limit exceeded)";
    }
    // Reached only if `kind` holds none of the listed values; such an outcome is logged as a
    // failure, not as a pass.
    return "failed";
}

// Runs one reporter operation holding the console lock, so that the lines it
// writes are whole: the interrupt watcher takes the same lock before it sends
// the console streams to /dev/null. Only the head of a serial pretty line,
// written by an operation of its own before its test runs, can be cut.
template <class Operation>
auto whole_lines(Operation&& operation) {
    // The lock lasts until the operation has returned its status. The mutex is recursive, so code
    // called by the operation may take it again on this thread.
    std::lock_guard lock(platform::console_mutex());
    return operation();
}

}  // namespace

bool use_colour_for(const RunConfig& config, bool stdout_is_terminal) {
    switch (config.color) {
        case ColorChoice::Never: return false;
        case ColorChoice::Always: return true;
        case ColorChoice::Auto: break;
    }
    // Under Auto, nocapture rules colour out even on a terminal; an explicit Always has already
    // returned above and ignores both conditions.
    return !config.nocapture && stdout_is_terminal;
}

std::unique_ptr<RunReporter> make_reporter(const RunConfig& config, terminal::ConsoleSink sink, bool listing,
                                           bool use_colour, bool multithreaded) {
    using reporters::PrettyReporter;
    using reporters::TerseReporter;
    // Each path moves `sink` exactly once, and the Junit listing case breaks out before touching
    // it, so the pretty reporter below still receives a usable sink.
    switch (config.format) {
        case OutputFormat::Terse:
            return std::make_unique<TerseReporter>(std::move(sink), listing ? false : use_colour);
        case OutputFormat::Json:
            return std::make_unique<reporters::JsonReporter>(std::move(sink));
        case OutputFormat::Junit:
            if (!listing) return std::make_unique<reporters::JunitReporter>(std::move(sink));
            break;  // a JUnit document only describes runs; listing is pretty
        case OutputFormat::Pretty:
            break;
    }
    if (listing) return std::make_unique<PrettyReporter>(std::move(sink), false, false, std::nullopt);
    return std::make_unique<PrettyReporter>(std::move(sink), use_colour, multithreaded, config.timing);
}

namespace detail {

// A failure with message "boom" in test "a" and no measured time gives "failed: boom a" and a line
// feed.
std::string run_log_line(const TestCompletion& completion) {
    std::string line = outcome_word(completion.outcome) + " " + completion.desc.name;
    if (completion.exec_time) line += " <" + reporters::format_seconds(*completion.exec_time, 3) + ">";
    line += "\n";
    return line;
}

IoResult<bool> console_run_with(const RunConfig& config, std::span<const TestDescriptor> entries,
                                terminal::ConsoleSink sink, bool stdout_is_terminal) {
    const std::size_t slots = config.test_threads ? *config.test_threads : default_thread_count();
    // With one slot `multithreaded` is false; with two or more it is true.
    auto reporter = make_reporter(config, std::move(sink), false, use_colour_for(config, stdout_is_terminal),
                                  slots > 1);
    RunTally tally(config);
    auto log = open_log(config);
    // Returning here comes before any report operation, so a log that cannot be opened stops the
    // run before a test starts.
    if (!log) return log.error();
    tally.log = std::move(log.value());
    const auto start = std::chrono::steady_clock::now();

    IoStatus status = execute_run(config, entries, [&](const RunEvent& ev) -> IoStatus {
        if (const auto* e = std::get_if<event::FilteredOut>(&ev)) {
            tally.filtered_out = e->count;
            return {};
        }
        if (const auto* e = std::get_if<event::RunStart>(&ev)) {
            tally.total = e->test_count;
            tally.successes.reserve(e->test_count);  // grown once, not doubled along a long run
            return whole_lines([&] { return reporter->report_run_start(e->test_count, e->shuffle_seed); });
        }
        if (const auto* e = std::get_if<event::TestStart>(&ev))
            return whole_lines([&] { return reporter->report_test_start(e->desc); });
        if (const auto* e = std::get_if<event::TestTimeout>(&ev))
            return whole_lines([&] { return reporter->report_timeout(e->desc); });
        // The result is the one kind left, so a new event kind needs its own branch above:
        // std::get would throw std::bad_variant_access for it.
        const TestCompletion& c = std::get<event::TestResult>(ev).completion;
        // The log is written first, outside the console lock; if that fails, this result is
        // neither reported nor counted.
        if (tally.log) RUNNER_TRY(tally.log->write(run_log_line(c)));
        RUNNER_TRY(whole_lines([&] { return reporter->report_result(c.desc, c.outcome, c.exec_time, c.captured, tally); }));
        // Counted after the report, so report_result sees a tally that does not yet include the
        // test it is describing.
        tally.update(c);
        return {};
    });
    // Called before the status is looked at, so it happens after a failed run too.
    platform::end_run_helpers();
    if (!status) return status.take_error();
    tally.suite_time = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    return whole_lines([&] { return reporter->report_run_end(tally); });
}

IoStatus console_listing_with(const RunConfig& config, std::span<const TestDescriptor> entries,
                              terminal::ConsoleSink sink) {
    auto reporter = make_reporter(config, std::move(sink), true, false, false);
    ListTally tally;
    auto log = open_log(config);
    if (!log) return log.error();
    tally.log = std::move(log.value());
    RUNNER_TRY(whole_lines([&] { return reporter->report_discovery_start(); }));
    for (const TestDescriptor& desc : select_tests(config, entries)) {
        RUNNER_TRY(whole_lines([&] { return reporter->report_test_discovered(desc, "test"); }));
        ++tally.tests;
        // An ignored test counts in both numbers: three tests with one ignored give tests 3 and
        // ignored 1.
        if (desc.ignore) ++tally.ignored;
        if (tally.log) RUNNER_TRY(tally.log->write("test " + desc.name + "\n"));
    }
    return whole_lines([&] { return reporter->report_discovery_end(tally); });
}

}  // namespace detail

IoResult<bool> console_run(const RunConfig& config, std::span<const TestDescriptor> entries) {
    return detail::console_run_with(config, entries, terminal::ConsoleSink::choose(), terminal::stdout_is_terminal());
}

IoStatus console_listing(const RunConfig& config, std::span<const TestDescriptor> entries) {
    return detail::console_listing_with(config, entries, terminal::ConsoleSink::choose());
}

}  // namespace runner
