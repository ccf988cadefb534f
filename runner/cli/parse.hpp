#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runner/records.hpp"

namespace runner::cli {

// A command-line mistake: the entry writes "error: " and the message to
// standard error and exits with status 101.
struct ParseError {
    std::string message;
};

// A malformed environment setting: a fatal runner error (failure report on
// standard error, status 101), not a command-line mistake.
struct FatalSetting {
    std::string message;
};

// `--help` was given: print the help and do nothing else.
struct HelpRequested {};

using ParseOutcome = std::variant<RunConfig, ParseError, FatalSetting, HelpRequested>;

// Reads one runner setting: nullopt when it is not set or its value is not
// valid UTF-8 text.
using Settings = std::function<std::optional<std::string>(std::string_view name)>;
Settings process_settings();

// Parses the full argument list (the program path first) and the settings
// that the options make matter. Settings are read only when their option or
// the gate makes them matter; TEST_THREADS is left to the run.
ParseOutcome parse_command_line(std::span<const std::string> args, const Settings& settings);

// An unsigned 64-bit decimal number: an optional leading "+", then digits
// only. The errors read as the messages show them.
enum class NumberError { Empty, InvalidDigit, TooLarge };
std::variant<std::uint64_t, NumberError> parse_u64(std::string_view text);
std::string_view describe(NumberError error);

// The limits a TEST_TIME_* setting gives ("WARN_MS,CRITICAL_MS"), or the
// fatal message for a malformed one.
std::variant<TimeLimits, std::string> time_limits_from_setting(std::string_view name, std::string_view value);

}  // namespace runner::cli
