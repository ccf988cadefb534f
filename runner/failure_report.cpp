/*
 * Builds the text of a failure report and sends it through eprint or, for a fatal error, straight
 * to standard error before the process ends. Both routes take the hint decision from one
 * process-wide flag, so a report on one thread uses up the hint for the others. The exception
 * helpers rethrow the exception being handled to sort it by type.
 */
#include "runner/failure_report.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "runner/capture.hpp"
#include "runner/exit_status.hpp"
#include "runner/platform/backtrace.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/thread.hpp"

namespace runner {
namespace {

std::atomic<bool> g_failure_seen{false};

}  // namespace

const std::string_view kBacktraceHint =
    "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n";

std::string format_failure_report(std::string_view thread_name, std::uint64_t thread_number,
                                  const FailureSite& site, std::string_view message, bool first_failure,
                                  bool backtrace_on, std::span<void* const> backtrace) {
    std::string out = "\nthread '";
    out += thread_name;
    out += "' (";
    out += std::to_string(thread_number);
    out += ") panicked at ";
    out += site.file;
    out += ':';
    out += std::to_string(site.line);
    out += ':';
    out += std::to_string(site.column);
    out += ":\n";
    out += message;
    out += '\n';
    // With backtraces on the hint is left out even when there are no frames to show.
    if (backtrace_on) {
        if (!backtrace.empty()) {
            out += "stack backtrace:\n";
            const std::vector<std::string> frames = platform::describe_stack(backtrace);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                out += "  ";
                out += std::to_string(i);
                out += ": ";
                out += frames[i];
                out += '\n';
            }
        }
    } else if (first_failure) {
        out += kBacktraceHint;
    }
    return out;
}

void report_failure(const FailureSite& site, std::string_view message, std::span<void* const> backtrace) {
    // The exchange sets the flag and returns its old value in one step, so of two threads failing
    // at once only one sees false.
    const bool first = !g_failure_seen.exchange(true);
    eprint(format_failure_report(current_thread_name(), current_thread_number(), site, message, first,
                                 detail::backtrace_enabled(), backtrace));
}

void report_current_exception(const FailureSite& fallback) {
    try {
        // With no exception being handled, a bare throw ends in std::terminate.
        throw;
    } catch (const TestFailure& failure) {
        report_failure(FailureSite::from(failure.where()), failure.message(), failure.backtrace());
    } catch (const std::exception& error) {
        // No stack is passed here, so with backtraces on the report ends after the message.
        report_failure(fallback, error.what());
    } catch (...) {
        report_failure(fallback, "unknown exception");
    }
}

std::string current_exception_message() {
    try {
        throw;
    } catch (const TestFailure& failure) {
        return failure.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void fatal(std::string_view message, SourceLocation where) {
    // Flushed first so that buffered standard output comes out ahead of the report.
    std::fflush(stdout);
    const bool first = !g_failure_seen.exchange(true);
    // Not eprint: a capturing thread's buffer would swallow the report.
    write_console(stderr, format_failure_report(current_thread_name(), current_thread_number(),
                                                FailureSite::from(where), message, first,
                                                detail::backtrace_enabled(), {}));
    platform::end_process(kExitFailure);
}

namespace detail {
void reset_first_failure() { g_failure_seen.store(false); }
}  // namespace detail

}  // namespace runner
