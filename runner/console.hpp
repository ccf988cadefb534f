#pragma once

#include <functional>
#include <memory>
#include <span>

#include "runner/io_error.hpp"
#include "runner/records.hpp"
#include "runner/registry.hpp"
#include "runner/terminal/console_sink.hpp"

namespace runner {

// Lists or runs a selection: turns the run loop's events into reporter calls,
// tally updates and run log lines.
//
// console_run returns the verdict (true when no test failed), or the first
// output error, which ends the run at once.
IoResult<bool> console_run(const RunConfig& config, std::span<const TestDescriptor> entries);
IoStatus console_listing(const RunConfig& config, std::span<const TestDescriptor> entries);

// Whether a run colours its output: never, always, or (auto) only when output
// is captured and standard output is a terminal.
bool use_colour_for(const RunConfig& config, bool stdout_is_terminal);

// The reporter a run or listing uses for the configured format.
std::unique_ptr<RunReporter> make_reporter(const RunConfig& config, terminal::ConsoleSink sink, bool listing,
                                           bool use_colour, bool multithreaded);

namespace detail {
// The same, with the sink and the terminal test supplied: the seam the
// runner's own tests drive with a pipe or a file.
IoResult<bool> console_run_with(const RunConfig& config, std::span<const TestDescriptor> entries,
                                terminal::ConsoleSink sink, bool stdout_is_terminal);
IoStatus console_listing_with(const RunConfig& config, std::span<const TestDescriptor> entries,
                              terminal::ConsoleSink sink);
// The run log line of one result: "ok NAME", "failed: MESSAGE NAME", ...
std::string run_log_line(const TestCompletion& completion);
}  // namespace detail

}  // namespace runner
