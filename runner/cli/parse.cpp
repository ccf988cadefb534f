/*
 * Turns the command line and the environment settings into a RunConfig, or into a help request or
 * an error. parse_command_line first has the arguments split, then checks and copies them option
 * by option, returning at the first problem, so the order of its steps decides which error is
 * reported. Bad options end in ParseError, while bad values from the environment end in
 * FatalSetting. Settings come through a function passed in by the caller; process_settings
 * supplies the one that reads the real environment.
 */
#include "runner/cli/parse.hpp"

#include <cstdlib>
#include <limits>

#include "common/utf8.hpp"
#include "runner/cli/options.hpp"
#include "runner/platform/environment.hpp"

namespace runner::cli {
namespace {

using enum OptionId;

constexpr std::string_view kGate = "`-Z experimental-options`";

// "the "NAME" flag is only accepted with `-Z experimental-options`"
std::string gate_message(std::string_view name, std::string_view what) {
    std::string message = "the \"";
    message += name;
    message += "\" ";
    message += what;
    message += " is only accepted with ";
    message += kGate;
    return message;
}

// An unset setting counts as off and so does exactly "0"; any other value, even an empty one,
// counts as on.
bool set_and_not_zero(const std::optional<std::string>& value) { return value && *value != "0"; }

Duration milliseconds_saturated(std::uint64_t ms) {
    // Limits beyond what a nanosecond count can hold mean "never".
    constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           Duration::max())
                                                           .count());
    // The comparison is made on the unsigned value, before the cast to a signed count and the
    // conversion to the finer unit, either of which could overflow for a huge number.
    if (ms >= max_ms) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace

// The returned function reads the environment anew at each call. A value that isn't valid UTF-8 is
// treated as if the variable were not set.
Settings process_settings() {
    return [](std::string_view name) -> std::optional<std::string> {
        auto value = platform::environment_variable(std::string(name));
        if (!value || !vell_common::is_valid_utf8(*value)) return std::nullopt;
        return value;
    };
}

// Accepts decimal digits with at most one leading "+". White space and "-" are invalid digits; ""
// is Empty, but "+" alone is InvalidDigit.
std::variant<std::uint64_t, NumberError> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return NumberError::InvalidDigit;
    }
    if (text.empty()) return NumberError::Empty;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return NumberError::InvalidDigit;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit 5 gives exactly the maximum and passes; for 6 the bound
        // drops to 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return NumberError::TooLarge;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view describe(NumberError error) {
    switch (error) {
        case NumberError::Empty: return "cannot parse integer from empty string";
        case NumberError::InvalidDigit: return "invalid digit found in string";
        case NumberError::TooLarge: return "number too large to fit in target type";
    }
    // Covers a value outside the enumerators, so that no path leaves the function without a
    // result.
    return "invalid digit found in string";
}

// Reads "warn,critical" in milliseconds: "500,2000" gives 0.5 and 2 seconds. The name is used in
// messages alone.
std::variant<TimeLimits, std::string> time_limits_from_setting(std::string_view name, std::string_view value) {
    const auto comma = value.find(',');
    if (comma == std::string_view::npos) {
        std::string message = "Duration variable ";
        message += name;
        message += " expected to have 2 numbers separated by comma, but got ";
        message += value;
        return message;
    }
    std::uint64_t parts[2] = {0, 0};
    // The split is at the first comma, so "1,2,3" leaves "2,3" as the second part, which then
    // fails as a number. Spaces aren't trimmed either: "500, 2000" is refused.
    const std::string_view texts[2] = {value.substr(0, comma), value.substr(comma + 1)};
    for (int i = 0; i < 2; ++i) {
        const auto parsed = parse_u64(texts[i]);
        if (const auto* number = std::get_if<std::uint64_t>(&parsed)) {
            parts[i] = *number;
            continue;
        }
        std::string message = "Duration value in variable ";
        message += name;
        message += " is expected to be a number, but got ";
        message += texts[i];
        return message;
    }
    // Equal limits are allowed. The comparison uses the numbers as written, before large ones are
    // saturated.
    if (parts[0] > parts[1]) return std::string("Test execution warn time should be less or equal to the critical time");
    return TimeLimits{milliseconds_saturated(parts[0]), milliseconds_saturated(parts[1])};
}

ParseOutcome parse_command_line(std::span<const std::string> args, const Settings& settings) {
    // The first element is the program path. An empty span is passed on as it is, because
    // subspan(1) of it would be undefined.
    auto split_or_error = split_arguments(args.empty() ? args : args.subspan(1));
    if (auto* message = std::get_if<std::string>(&split_or_error)) return ParseError{std::move(*message)};
    const SplitArgs& split = std::get<SplitArgs>(split_or_error);

    // Help comes after splitting but before all other checks: "--help --test-threads=0" shows the
    // help, while "--help --bogus" is an error.
    if (split.given(Help)) return HelpRequested{};

    bool gate_open = false;
    if (split.given(Experimental)) {
        // It is enough that the variable is set; its value is not looked at.
        if (!settings("TEST_ALLOW_EXPERIMENTAL")) {
            return ParseError{"the option `Z` is only accepted when the environment variable "
                              "TEST_ALLOW_EXPERIMENTAL is set"};
        }
        if (split.value(Experimental) != "experimental-options") return ParseError{"Unrecognized option to `Z`"};
        gate_open = true;
    }

    // With several of these given and the gate closed, the message names the first in this list,
    // not the first on the command line.
    for (const OptionId id : {ForceRunInProcess, ExcludeShouldPanic, FailFast, ReportTime, EnsureTime}) {
        if (split.given(id) && !gate_open) return ParseError{gate_message(option(id).name(), "flag")};
    }

    RunConfig config;
    config.force_run_in_process = split.given(ForceRunInProcess);
    config.exclude_should_panic = split.given(ExcludeShouldPanic);
    config.fail_fast = split.given(FailFast);

    // Either flag turns timing on, and --ensure-time also makes an excess count as a failure. With
    // neither, the time variables aren't read, so a malformed one does no harm.
    if (split.given(ReportTime) || split.given(EnsureTime)) {
        TimeOptions timing;
        timing.fail_on_excess = split.given(EnsureTime);
        struct Setting {
            std::string_view name;
            TimeLimits* limits;
        };
        // The pointers refer to the local timing, so the loop must finish before timing is copied
        // into the config. An unset variable leaves the default limits of its kind in place.
        for (const Setting& s : {Setting{"TEST_TIME_UNIT", &timing.unit},
                                 Setting{"TEST_TIME_INTEGRATION", &timing.integration},
                                 Setting{"TEST_TIME_DOCTEST", &timing.doc}}) {
            const auto value = settings(s.name);
            if (!value) continue;
            auto limits = time_limits_from_setting(s.name, *value);
            if (auto* message = std::get_if<std::string>(&limits)) return FatalSetting{std::move(*message)};
            *s.limits = std::get<TimeLimits>(limits);
        }
        config.timing = timing;
    }

    if (split.given(Shuffle)) {
        if (!gate_open) return ParseError{gate_message(option(Shuffle).name(), "flag")};
        config.shuffle = true;
    } else if (gate_open) {
        // The environment is consulted when the flag is absent and the gate is open; with the gate
        // closed TEST_SHUFFLE is ignored without an error.
        config.shuffle = set_and_not_zero(settings("TEST_SHUFFLE"));
    }

    if (split.given(ShuffleSeed)) {
        if (!gate_open) return ParseError{gate_message(option(ShuffleSeed).name(), "option")};
        // The dereference is valid because the splitter never stores this option without a value.
        const auto parsed = parse_u64(*split.value(ShuffleSeed));
        if (const auto* error = std::get_if<NumberError>(&parsed)) {
            return ParseError{"argument for --shuffle-seed must be a number (error: " +
                              std::string(describe(*error)) + ")"};
        }
        // A seed does not switch shuffling on here; config.shuffle keeps what the step before
        // decided.
        config.shuffle_seed = std::get<std::uint64_t>(parsed);
    } else if (gate_open) {
        // A seed on the command line wins, and the variable is then not even read, so a malformed
        // one goes unnoticed.
        if (const auto value = settings("TEST_SHUFFLE_SEED")) {
            const auto parsed = parse_u64(*value);
            if (std::holds_alternative<NumberError>(parsed)) {
                return FatalSetting{"TEST_SHUFFLE_SEED is `" + *value + "`, should be a number."};
            }
            config.shuffle_seed = std::get<std::uint64_t>(parsed);
        }
    }

    const bool quiet = split.given(Quiet);
    config.exact = split.given(Exact);
    config.list = split.given(List);
    config.filters = split.free();
    config.skip = split.values(Skip);
    config.bench = split.given(Bench);
    // Tests are left out just for --bench alone; "--bench --test" selects both kinds.
    config.run_test_entries = !config.bench || split.given(Test);
    config.logfile = split.value(Logfile);

    if (split.given(IncludeIgnored) && split.given(Ignored)) {
        return ParseError{"the options --include-ignored and --ignored are mutually exclusive"};
    }
    config.ignored_mode = split.given(IncludeIgnored) ? IgnoredMode::Yes
                          : split.given(Ignored)      ? IgnoredMode::Only
                                                      : IgnoredMode::No;

    // Any one of the three is enough, so TEST_NOCAPTURE=0 does not undo the flag. Unlike the
    // shuffle settings, this variable needs no open gate.
    config.nocapture = split.given(NoCapture) || split.given(Nocapture) ||
                       set_and_not_zero(settings("TEST_NOCAPTURE"));

    // Without the option test_threads keeps its default, which leaves the choice of a number to
    // later code. Zero parses as a number and therefore needs its own check.
    if (const auto value = split.value(TestThreads)) {
        const auto parsed = parse_u64(*value);
        if (const auto* error = std::get_if<NumberError>(&parsed)) {
            return ParseError{"argument for --test-threads must be a number > 0 (error: " +
                              std::string(describe(*error)) + ")"};
        }
        if (std::get<std::uint64_t>(parsed) == 0) return ParseError{"argument for --test-threads must not be 0"};
        config.test_threads = std::get<std::uint64_t>(parsed);
    }

    // "auto" is handled like a missing option: both leave the default of config.color.
    if (const auto value = split.value(Color); value && *value != "auto") {
        if (*value == "always") {
            config.color = ColorChoice::Always;
        } else if (*value == "never") {
            config.color = ColorChoice::Never;
        } else {
            return ParseError{"argument for --color must be auto, always, or never (was " + *value + ")"};
        }
    }

    // --quiet only sets the starting point, and an explicit --format replaces it: "-q
    // --format=pretty" ends up as Pretty.
    config.format = quiet ? OutputFormat::Terse : OutputFormat::Pretty;
    if (const auto value = split.value(Format)) {
        if (*value == "pretty") {
            config.format = OutputFormat::Pretty;
        } else if (*value == "terse") {
            config.format = OutputFormat::Terse;
        } else if (*value == "json" || *value == "junit") {
            // The gate is tested for these two values alone, so an unknown format gets the message
            // below whether the gate is open or not.
            if (!gate_open) return ParseError{gate_message(*value, "format")};
            config.format = *value == "json" ? OutputFormat::Json : OutputFormat::Junit;
        } else {
            return ParseError{"argument for --format must be pretty, terse, json or junit (was " + *value + ")"};
        }
    }

    config.show_output = split.given(ShowOutput);
    return config;
}

}  // namespace runner::cli
