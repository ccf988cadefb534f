#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runner/check.hpp"

namespace runner {

// Where a failure is reported to have happened.
struct FailureSite {
    std::string file;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    static FailureSite from(const SourceLocation& where) { return {where.file, where.line, where.column}; }
};

// The text of one failure report:
//   "\n" "thread '<name>' (<number>) panicked at <file>:<line>:<column>:" "\n"
//   <message> "\n"
// then, when `backtrace_on`, "stack backtrace:" and one line per frame, else,
// when `first_failure`, the hint line naming TEST_BACKTRACE.
std::string format_failure_report(std::string_view thread_name, std::uint64_t thread_number,
                                  const FailureSite& site, std::string_view message, bool first_failure,
                                  bool backtrace_on, std::span<void* const> backtrace);

extern const std::string_view kBacktraceHint;

// Reports a failure of the calling thread: into its capture buffer when it
// has one, else to standard error. Only the first report of the process
// carries the hint.
void report_failure(const FailureSite& site, std::string_view message, std::span<void* const> backtrace = {});

// Reports the exception being handled; call it inside a catch block. A
// TestFailure reports its own message and place; any other exception reports
// its what() (or "unknown exception") at `fallback`.
void report_current_exception(const FailureSite& fallback);

// The message of the exception being handled; call it inside a catch block:
// a TestFailure's message, any other exception's what(), or "unknown
// exception".
std::string current_exception_message();

// Fatal runner error: flushes standard output, writes the calling thread's
// failure report with `message` to standard error and ends the process with
// exit status 101, removing the temporary trees and child processes still
// alive (see platform::end_process).
[[noreturn]] void fatal(std::string_view message, SourceLocation where = SourceLocation::current());

namespace detail {
// Makes the next report count as the first of the process again.
void reset_first_failure();
}  // namespace detail

}  // namespace runner
