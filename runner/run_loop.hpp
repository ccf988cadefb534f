#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runner/capture.hpp"
#include "runner/failure_report.hpp"
#include "runner/io_error.hpp"
#include "runner/platform/thread.hpp"
#include "runner/records.hpp"
#include "runner/registry.hpp"
#include "runner/select.hpp"
#include "runner/shuffle.hpp"

namespace runner {

using EventCallback = std::function<IoStatus(const RunEvent&)>;

// Runs the selection of `entries`: emits FilteredOut and RunStart, then for
// every test TestStart, at most one TestTimeout and TestResult. Each test
// runs on a new thread named after it, at most as many at once as there are
// worker slots. An error returned by `on_event` ends the run at once and is
// returned; so does fail_fast at the first failed test. Tests still running
// then are left to finish on their own; their results are dropped.
IoStatus execute_run(const RunConfig& config, std::span<const TestDescriptor> entries,
                     const EventCallback& on_event);

// Whether a run of this process stopped while tests were still running (a
// fail-fast stop or an output error), leaving their threads detached. Such a
// process must end without running static destructors under them.
bool run_left_tests_running();

// Worker slots when the configuration names none: TEST_THREADS when set
// (fatal unless it is a positive whole number), else the processors
// available to the process, else 1.
std::size_t default_thread_count();

// The slot count that a TEST_THREADS value gives, or the fatal message for
// a malformed one.
std::variant<std::size_t, std::string> thread_count_from_setting(std::string_view value);

// The shuffle seed taken from the clock: nanoseconds since 1970-01-01 UTC,
// truncated to 64 bits; nothing for an instant before 1970.
std::optional<std::uint64_t> seed_from_clock(std::chrono::system_clock::time_point now);

namespace detail {
// How long a test runs before its TestTimeout notice: 60 s, unless a test
// of the loop shortens it.
std::chrono::nanoseconds notice_interval();
void set_notice_interval(std::chrono::nanoseconds interval);
}  // namespace detail

}  // namespace runner
