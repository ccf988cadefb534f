// From arguments and settings to a RunConfig, a message, or the help.

#include "runner/cli/parse.hpp"

#include <cstdlib>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "runner/platform/test_support.hpp"

namespace runner::cli {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string, std::less<>>;

// Holds the setting half of the gate. A case must also pass `-Z experimental-options`, because the
// setting alone leaves gated flags refused, as the setting_without_z_keeps_gate_closed case shows.
const Env kGateOpenEnv{{"TEST_ALLOW_EXPERIMENTAL", "1"}};

// Runs the real parser against a map that stands for the environment, so a case depends on nothing
// set in the test process. The lambda borrows env, which outlives the call even when it is the
// defaulted temporary. The map reader does no UTF-8 check; that behaviour belongs to
// process_settings and is tested through it further down.
ParseOutcome parse(Args args, const Env& env = {}) {
    // The parser expects the program path first, so it is added here and the cases list just the
    // arguments after it. args is taken by value, so the caller's list stays unchanged.
    args.insert(args.begin(), "prog");
    return parse_command_line(args, [&env](std::string_view name) -> std::optional<std::string> {
        // The map's std::less<> comparator allows lookup by string_view without building a
        // std::string.
        const auto it = env.find(name);
        // A missing entry gives nullopt, while an entry with empty text gives "". The two must
        // stay distinct, because a setting such as TEST_ALLOW_EXPERIMENTAL takes effect even when
        // empty.
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Flattens the outcome to one string whose prefix names the alternative, so comparing strings also
// checks that a mistake is a command-line error rather than a fatal one. "config" says that
// parsing succeeded and nothing about the fields.
std::string message_of(const ParseOutcome& outcome) {
    if (const auto* e = std::get_if<ParseError>(&outcome)) return "error: " + e->message;
    if (const auto* f = std::get_if<FatalSetting>(&outcome)) return "fatal: " + f->message;
    if (std::holds_alternative<HelpRequested>(outcome)) return "help";
    return "config";
}

// Unwraps an outcome that must be a config. Since the function returns a value, it can't use an
// ASSERT_ macro, which needs a void function; it records a failure and hands back a default
// RunConfig, so the caller's later checks still run without std::get throwing.
RunConfig config_of(const Args& args, const Env& env = {}) {
    const ParseOutcome outcome = parse(args, env);
    if (!std::holds_alternative<RunConfig>(outcome)) {
        ADD_FAILURE() << "expected a config, got " << message_of(outcome);
        return RunConfig{};
    }
    return std::get<RunConfig>(outcome);
}

// One row of the message table. The label becomes part of the test's name, so it must be unique in
// the table and hold just letters, digits and underscores.
struct MessageCase {
    const char* label;
    Args args;
    Env env;
    std::string expected;  // "error: ...", "fatal: ...", "help" or "config"
};

// Carries no state of its own; it exists to hand a MessageCase to the test body.
class ParseMessages : public testing::TestWithParam<MessageCase> {};

// Compares the whole text, so a change of wording, quoting or error kind in the parser fails the
// matching row.
TEST_P(ParseMessages, InCheckOrder) { EXPECT_EQ(message_of(parse(GetParam().args, GetParam().env)), GetParam().expected); }

// The form with the value joined to the option. Other cases pass "-Z" and its value as two
// arguments, and both forms must be accepted.
const std::string kZ = "-Zexperimental-options";

// Rows with two mistakes fix which one is reported. An unknown option beats --help, but --help
// beats bad values. The order comes from the parser, not the arguments: "--shuffle --fail-fast"
// reports fail-fast. Time limits split at the first comma, so "1,2,3" gives "1" and "2,3", and the
// second part is the one refused. A warn time of 2001 against a critical time of 2000 is refused.
// The seed 18446744073709551616 is 2^64, one more than the largest accepted value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMessages,
    testing::Values(
        MessageCase{"no_arguments", {}, {}, "config"},
        MessageCase{"help_alone", {"--help"}, {}, "help"},
        MessageCase{"help_skips_every_check", {"-h", "--test-threads", "0", "--color", "x", "--fail-fast"}, {}, "help"},
        MessageCase{"help_after_split_error", {"--help", "--nope"}, {}, "error: Unrecognized option: 'nope'"},
        // The gate.
        MessageCase{"z_without_setting",
                    {kZ},
                    {},
                    "error: the option `Z` is only accepted when the environment variable TEST_ALLOW_EXPERIMENTAL "
                    "is set"},
        MessageCase{"z_other_value", {"-Z", "nightly"}, kGateOpenEnv, "error: Unrecognized option to `Z`"},
        MessageCase{"z_empty_setting_counts_as_present", {kZ}, {{"TEST_ALLOW_EXPERIMENTAL", ""}}, "config"},
        MessageCase{"setting_without_z_keeps_gate_closed",
                    {"--shuffle"},
                    kGateOpenEnv,
                    "error: the \"shuffle\" flag is only accepted with `-Z experimental-options`"},
        MessageCase{"force_run_in_process_gated",
                    {"--force-run-in-process"},
                    {},
                    "error: the \"force-run-in-process\" flag is only accepted with `-Z experimental-options`"},
        MessageCase{"exclude_should_panic_gated",
                    {"--exclude-should-panic"},
                    {},
                    "error: the \"exclude-should-panic\" flag is only accepted with `-Z experimental-options`"},
        MessageCase{"report_time_gated",
                    {"--report-time"},
                    {},
                    "error: the \"report-time\" flag is only accepted with `-Z experimental-options`"},
        MessageCase{"ensure_time_gated",
                    {"--ensure-time"},
                    {},
                    "error: the \"ensure-time\" flag is only accepted with `-Z experimental-options`"},
        MessageCase{"fail_fast_checked_before_shuffle",
                    {"--shuffle", "--fail-fast"},
                    {},
                    "error: the \"fail-fast\" flag is only accepted with `-Z experimental-options`"},
        MessageCase{"shuffle_seed_is_an_option",
                    {"--shuffle-seed", "1"},
                    {},
                    "error: the \"shuffle-seed\" option is only accepted with `-Z experimental-options`"},
        MessageCase{"json_format_gated",
                    {"--format", "json"},
                    {},
                    "error: the \"json\" format is only accepted with `-Z experimental-options`"},
        MessageCase{"junit_format_gated",
                    {"--format=junit"},
                    {},
                    "error: the \"junit\" format is only accepted with `-Z experimental-options`"},
        // Time limits are read only when timing is asked for, in order unit,
        // integration, doc; their errors are fatal, not command-line errors.
        MessageCase{"time_setting_ignored_without_timing", {}, {{"TEST_TIME_UNIT", "x"}}, "config"},
        MessageCase{"time_no_comma",
                    {kZ, "--report-time"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_UNIT", "500"}},
                    "fatal: Duration variable TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got "
                    "500"},
        MessageCase{"time_bad_part",
                    {kZ, "--ensure-time"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_DOCTEST", "1,x"}},
                    "fatal: Duration value in variable TEST_TIME_DOCTEST is expected to be a number, but got x"},
        MessageCase{"time_three_parts_fail_on_the_rest",
                    {kZ, "--report-time"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_INTEGRATION", "1,2,3"}},
                    "fatal: Duration value in variable TEST_TIME_INTEGRATION is expected to be a number, but got 2,3"},
        MessageCase{"time_warn_above_critical",
                    {kZ, "--report-time"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_INTEGRATION", "2001,2000"}},
                    "fatal: Test execution warn time should be less or equal to the critical time"},
        MessageCase{"time_unit_checked_first",
                    {kZ, "--report-time"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_UNIT", "-1,2"}, {"TEST_TIME_DOCTEST", "3"}},
                    "fatal: Duration value in variable TEST_TIME_UNIT is expected to be a number, but got -1"},
        MessageCase{"time_fatal_before_later_errors",
                    {kZ, "--report-time", "--ignored", "--include-ignored"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_TIME_UNIT", "1"}},
                    "fatal: Duration variable TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got 1"},
        // Shuffle seed.
        MessageCase{"seed_letters",
                    {kZ, "--shuffle-seed", "abc"},
                    kGateOpenEnv,
                    "error: argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
        MessageCase{"seed_empty",
                    {kZ, "--shuffle-seed="},
                    kGateOpenEnv,
                    "error: argument for --shuffle-seed must be a number (error: cannot parse integer from empty "
                    "string)"},
        MessageCase{"seed_too_large",
                    {kZ, "--shuffle-seed", "18446744073709551616"},
                    kGateOpenEnv,
                    "error: argument for --shuffle-seed must be a number (error: number too large to fit in target "
                    "type)"},
        MessageCase{"seed_setting_bad",
                    {kZ},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_SHUFFLE_SEED", "12x"}},
                    "fatal: TEST_SHUFFLE_SEED is `12x`, should be a number."},
        MessageCase{"seed_setting_ignored_with_gate_closed", {}, {{"TEST_SHUFFLE_SEED", "12x"}}, "config"},
        MessageCase{"seed_option_wins_over_bad_setting",
                    {kZ, "--shuffle-seed", "5"},
                    {{"TEST_ALLOW_EXPERIMENTAL", "1"}, {"TEST_SHUFFLE_SEED", "12x"}},
                    "config"},
        MessageCase{"ignored_modes_exclusive",
                    {"--include-ignored", "--ignored"},
                    {},
                    "error: the options --include-ignored and --ignored are mutually exclusive"},
        // Thread counts.
        MessageCase{"threads_zero", {"--test-threads", "0"}, {}, "error: argument for --test-threads must not be 0"},
        MessageCase{"threads_plus_zero", {"--test-threads=+0"}, {}, "error: argument for --test-threads must not be 0"},
        MessageCase{"threads_letters",
                    {"--test-threads", "four"},
                    {},
                    "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        MessageCase{"threads_negative",
                    {"--test-threads=-1"},
                    {},
                    "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        MessageCase{"threads_lone_plus",
                    {"--test-threads=+"},
                    {},
                    "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        MessageCase{"threads_space",
                    {"--test-threads", " 2"},
                    {},
                    "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
        MessageCase{"threads_empty",
                    {"--test-threads="},
                    {},
                    "error: argument for --test-threads must be a number > 0 (error: cannot parse integer from empty "
                    "string)"},
        MessageCase{"threads_too_large",
                    {"--test-threads", "99999999999999999999"},
                    {},
                    "error: argument for --test-threads must be a number > 0 (error: number too large to fit in "
                    "target type)"},
        MessageCase{"color_case_sensitive",
                    {"--color", "Always"},
                    {},
                    "error: argument for --color must be auto, always, or never (was Always)"},
        MessageCase{"format_unknown",
                    {"--format", "xml"},
                    {},
                    "error: argument for --format must be pretty, terse, json or junit (was xml)"},
        // Later checks win only when earlier ones pass.
        MessageCase{"threads_before_color",
                    {"--color", "x", "--test-threads", "0"},
                    {},
                    "error: argument for --test-threads must not be 0"},
        MessageCase{"color_before_format",
                    {"--format", "x", "--color", "x"},
                    {},
                    "error: argument for --color must be auto, always, or never (was x)"}),
    [](const testing::TestParamInfo<MessageCase>& param_info) { return std::string(param_info.param.label); });

// The empty optionals matter as much as the values: they let later code tell "not given" from a
// chosen seed, thread count or timing. Test entries run by default, and --bench is what turns them
// off.
TEST(ParseConfig, DefaultsWithoutArguments) {
    const RunConfig c = config_of({});
    EXPECT_FALSE(c.list);
    EXPECT_TRUE(c.filters.empty());
    EXPECT_EQ(c.format, OutputFormat::Pretty);
    EXPECT_EQ(c.color, ColorChoice::Auto);
    EXPECT_EQ(c.ignored_mode, IgnoredMode::No);
    EXPECT_TRUE(c.run_test_entries);
    EXPECT_FALSE(c.nocapture);
    EXPECT_FALSE(c.shuffle);
    EXPECT_FALSE(c.shuffle_seed.has_value());
    EXPECT_FALSE(c.test_threads.has_value());
    EXPECT_FALSE(c.timing.has_value());
}

// Mixes free arguments with options, and the "--name value" form with "--name=value", to show that
// neither position nor form changes where a value lands.
TEST(ParseConfig, OptionsLandInTheirFields) {
    const RunConfig c = config_of({"a", "--skip", "x", "--exact", "b", "--skip=y", "--list", "--show-output",
                                   "--test-threads=+3", "--color=never", "--logfile", "log.txt", "--ignored",
                                   "--", "--list"});
    // Free arguments are collected in order even with options between them. "--" ends the options,
    // so the second "--list" becomes a filter, while the first one still sets c.list.
    EXPECT_EQ(c.filters, (Args{"a", "b", "--list"}));
    // A repeated --skip adds to the list instead of replacing the earlier value.
    EXPECT_EQ(c.skip, (Args{"x", "y"}));
    EXPECT_TRUE(c.exact);
    EXPECT_TRUE(c.list);
    EXPECT_TRUE(c.show_output);
    // The leading "+" is accepted, so "+3" reads as 3.
    EXPECT_EQ(c.test_threads, 3u);
    EXPECT_EQ(c.color, ColorChoice::Never);
    EXPECT_EQ(c.logfile, "log.txt");
    EXPECT_EQ(c.ignored_mode, IgnoredMode::Only);
    // Needs a parse of its own, because --ignored and --include-ignored together are an error.
    EXPECT_EQ(config_of({"--include-ignored"}).ignored_mode, IgnoredMode::Yes);
    EXPECT_EQ(config_of({"--color", "always"}).color, ColorChoice::Always);
    EXPECT_EQ(config_of({"--color", "auto"}).color, ColorChoice::Auto);
}

// -q gives terse output when no --format is present. An explicit --format wins over it, even when
// it names pretty, which is also the default; a parser that merely compared the format with its
// default would get that row wrong.
TEST(ParseConfig, QuietAndFormat) {
    EXPECT_EQ(config_of({"-q"}).format, OutputFormat::Terse);
    EXPECT_EQ(config_of({"-q", "--format", "pretty"}).format, OutputFormat::Pretty);
    EXPECT_EQ(config_of({"--format=terse"}).format, OutputFormat::Terse);
    // The json and junit formats are refused while the gate is closed, so these two rows need both
    // the -Z option and kGateOpenEnv.
    EXPECT_EQ(config_of({"-Z", "experimental-options", "--format", "json"}, kGateOpenEnv).format, OutputFormat::Json);
    EXPECT_EQ(config_of({"-q", "-Zexperimental-options", "--format=junit"}, kGateOpenEnv).format, OutputFormat::Junit);
}

// --bench alone drops the ordinary test entries, and adding --test brings them back. --test alone
// leaves the default as it is.
TEST(ParseConfig, BenchAndTest) {
    const RunConfig bench = config_of({"--bench"});
    EXPECT_TRUE(bench.bench);
    EXPECT_FALSE(bench.run_test_entries);
    EXPECT_TRUE(config_of({"--bench", "--test"}).run_test_entries);
    EXPECT_TRUE(config_of({"--test"}).run_test_entries);
}

// Capture is turned off by either spelling of the flag, by both at once, or by the setting. The
// gate plays no part, so no row opens it.
TEST(ParseConfig, NocaptureFromEitherFlagOrTheSetting) {
    struct Case {
        Args args;
        Env env;
        bool nocapture;
    };
    // The setting is compared as text, not as a number: "0" leaves capture on, but "00" and the
    // empty string turn it off.
    const Case cases[] = {
        {{"--nocapture"}, {}, true},
        {{"--no-capture"}, {}, true},
        {{"--nocapture", "--no-capture"}, {}, true},
        {{}, {{"TEST_NOCAPTURE", "1"}}, true},
        {{}, {{"TEST_NOCAPTURE", ""}}, true},
        {{}, {{"TEST_NOCAPTURE", "0"}}, false},
        {{}, {{"TEST_NOCAPTURE", "00"}}, true},
        {{}, {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(config_of(c.args, c.env).nocapture, c.nocapture) << testing::PrintToString(c.env);
}

// With the gate open, the gated flags parse together and each sets its own field. The closed-gate
// side of the same flags is in the message table.
TEST(ParseConfig, GatedFlagsWithTheGateOpen) {
    const RunConfig c = config_of({kZ, "--fail-fast", "--force-run-in-process", "--exclude-should-panic",
                                   "--shuffle", "--shuffle-seed", "+42"},
                                  kGateOpenEnv);
    EXPECT_TRUE(c.fail_fast);
    EXPECT_TRUE(c.force_run_in_process);
    EXPECT_TRUE(c.exclude_should_panic);
    EXPECT_TRUE(c.shuffle);
    // The seed takes the same optional sign as other numbers, so "+42" is stored as 42.
    EXPECT_EQ(c.shuffle_seed, 42u);
    // This is 2^64 - 1, the largest seed that fits. It must arrive unchanged; the next number up
    // is the seed_too_large case.
    EXPECT_EQ(config_of({kZ, "--shuffle-seed", "18446744073709551615"}, kGateOpenEnv).shuffle_seed,
              18446744073709551615u);
}

// With the gate closed, the shuffle settings are ignored without an error, unlike the --shuffle
// and --shuffle-seed options, which are refused. A leftover setting therefore can't break a plain
// run.
TEST(ParseConfig, ShuffleSettingsOnlyWithTheGateOpen) {
    EXPECT_FALSE(config_of({}, {{"TEST_SHUFFLE", "1"}}).shuffle);
    // The gate setting is empty here on purpose: its presence together with kZ is enough to make
    // TEST_SHUFFLE count.
    EXPECT_TRUE(config_of({kZ}, {{"TEST_ALLOW_EXPERIMENTAL", ""}, {"TEST_SHUFFLE", "1"}}).shuffle);
    EXPECT_FALSE(config_of({kZ}, {{"TEST_ALLOW_EXPERIMENTAL", ""}, {"TEST_SHUFFLE", "0"}}).shuffle);
    EXPECT_EQ(config_of({kZ}, {{"TEST_ALLOW_EXPERIMENTAL", ""}, {"TEST_SHUFFLE_SEED", "+7"}}).shuffle_seed, 7u);
    EXPECT_FALSE(config_of({}, {{"TEST_SHUFFLE_SEED", "7"}}).shuffle_seed.has_value());
}

// The settings that act by their presence, read from the process's own
// environment: any text opens or sets them ("0" too for the gate, all but
// exactly "0" for the others), and a value that is not valid text counts as
// absent.
TEST(ParseConfig, PresenceSettingsFromTheEnvironment) {
    // Tells the loop which arguments to pass and where to look for the result: Gate is seen in the
    // kind of outcome, the other two in a field of the config.
    enum class Effect { Gate, Nocapture, Shuffle };
    struct Case {
        const char* setting;
        const char* value;
        // For Gate this means that -Z was accepted; for the others, that the matching field is
        // true.
        bool on;
    };
    struct Kind {
        Effect effect;
        std::vector<Case> cases;
    };
    // "0" opens the gate but leaves nocapture and shuffle off, while "false" turns them on,
    // because no word besides the exact text "0" means off. The byte 0xFF never occurs in UTF-8,
    // so that value must act like an unset variable.
    const Kind kinds[] = {
        {Effect::Gate,
         {{"TEST_ALLOW_EXPERIMENTAL", "1", true},
          {"TEST_ALLOW_EXPERIMENTAL", "0", true},
          {"TEST_ALLOW_EXPERIMENTAL", "", true},
          {"TEST_ALLOW_EXPERIMENTAL", "false", true},
          {"TEST_ALLOW_EXPERIMENTAL", "\xFF", false}}},
        {Effect::Nocapture,
         {{"TEST_NOCAPTURE", "1", true},
          {"TEST_NOCAPTURE", "", true},
          {"TEST_NOCAPTURE", "false", true},
          {"TEST_NOCAPTURE", "0", false},
          {"TEST_NOCAPTURE", "\xFF", false}}},
        {Effect::Shuffle,
         {{"TEST_SHUFFLE", "1", true},
          {"TEST_SHUFFLE", "", true},
          {"TEST_SHUFFLE", "false", true},
          {"TEST_SHUFFLE", "0", false},
          {"TEST_SHUFFLE", "\xFF", false}}},
    };
    for (const Kind& kind : kinds) {
        for (const Case& c : kind.cases) {
            // PrintToString escapes bytes that can't be printed, which keeps the 0xFF cases
            // readable in a failure message.
            const std::string label = std::string(c.setting) + "=" + testing::PrintToString(std::string(c.value));
            // Names both variables that this pass changes, before the first change to either. In
            // the Gate cases the two names are the same.
            const runner::test_support::SavedEnvironment saved{"TEST_ALLOW_EXPERIMENTAL", c.setting};
            // Clears a gate setting inherited from the surrounding environment, which would
            // otherwise affect the result. This must come before c.setting is set: in the Gate
            // cases it is the same variable, and clearing it later would erase the value under
            // test.
            runner::test_support::unset_env("TEST_ALLOW_EXPERIMENTAL");
            // TEST_SHUFFLE counts only with the gate open, so these cases need the setting here
            // and kZ in the arguments below. Without them, the rows that expect shuffling would
            // fail.
            if (kind.effect == Effect::Shuffle) runner::test_support::set_env("TEST_ALLOW_EXPERIMENTAL", "1");
            runner::test_support::set_env(c.setting, c.value);
            // The Gate cases pass kZ because the setting shows its effect through whether -Z is
            // accepted; without the option, both states would give a plain config.
            const std::vector<std::string> args =
                kind.effect == Effect::Nocapture ? std::vector<std::string>{"prog"}
                                                 : std::vector<std::string>{"prog", kZ};
            // Uses the process's own environment instead of the map reader, since the rule that
            // invalid text counts as absent lives in process_settings.
            const ParseOutcome outcome = parse_command_line(args, process_settings());
            switch (kind.effect) {
                // A closed gate makes kZ an error, so getting a config means the gate opened. For
                // 0xFF the message is an error, the comparison gives false, and that matches the
                // row.
                case Effect::Gate: EXPECT_EQ(message_of(outcome) == "config", c.on) << label; break;
                case Effect::Nocapture:
                    // Stops the test before std::get could throw on another alternative. As a
                    // fatal assertion it also ends the remaining cases.
                    ASSERT_TRUE(std::holds_alternative<RunConfig>(outcome)) << label;
                    EXPECT_EQ(std::get<RunConfig>(outcome).nocapture, c.on) << label;
                    break;
                case Effect::Shuffle:
                    // Even for 0xFF the outcome must be a config: an unreadable TEST_SHUFFLE
                    // leaves shuffling off and is not reported as an error.
                    ASSERT_TRUE(std::holds_alternative<RunConfig>(outcome)) << label;
                    EXPECT_EQ(std::get<RunConfig>(outcome).shuffle, c.on) << label;
                    break;
            }
        }
    }
}

// The three settings carry different numbers, so limits stored under the wrong kind of test would
// be noticed. "+10" shows that the sign is accepted, and "7,7" that the warn time may equal the
// critical time.
TEST(ParseConfig, TimeLimitsFromSettings) {
    using std::chrono::milliseconds;
    const RunConfig reported = config_of({kZ, "--report-time"}, {{"TEST_ALLOW_EXPERIMENTAL", "1"},
                                                                  {"TEST_TIME_UNIT", "+10,20"},
                                                                  {"TEST_TIME_INTEGRATION", "500,2000"},
                                                                  {"TEST_TIME_DOCTEST", "7,7"}});
    // The optional must be checked before the lines below dereference it.
    ASSERT_TRUE(reported.timing.has_value());
    // --report-time measures without failing slow tests; --ensure-time, parsed below, sets this
    // flag.
    EXPECT_FALSE(reported.timing->fail_on_excess);
    EXPECT_EQ(reported.timing->unit.warn, milliseconds(10));
    EXPECT_EQ(reported.timing->unit.critical, milliseconds(20));
    EXPECT_EQ(reported.timing->integration.warn, milliseconds(500));
    EXPECT_EQ(reported.timing->integration.critical, milliseconds(2000));
    EXPECT_EQ(reported.timing->doc.warn, milliseconds(7));
    EXPECT_EQ(reported.timing->doc.critical, milliseconds(7));

    // No TEST_TIME_ setting is given, so the limits must stay at their built-in values.
    const RunConfig ensured = config_of({kZ, "--ensure-time"}, kGateOpenEnv);
    ASSERT_TRUE(ensured.timing.has_value());
    EXPECT_TRUE(ensured.timing->fail_on_excess);
    // Compares with a default TimeOptions rather than a written number, so changing the default
    // limits doesn't break this test.
    EXPECT_EQ(ensured.timing->integration.critical, TimeOptions{}.integration.critical);
}

// Both parts are 2^64 - 1, which parse_u64 accepts, so the range has to be handled when the number
// becomes a Duration. Converted straight to a signed 64-bit count, it would turn into -1.
TEST(TimeLimitSetting, HugeValuesSaturateInsteadOfWrapping) {
    const auto limits = time_limits_from_setting("TEST_TIME_UNIT", "18446744073709551615,18446744073709551615");
    ASSERT_TRUE(std::holds_alternative<TimeLimits>(limits));
    EXPECT_EQ(std::get<TimeLimits>(limits).critical, Duration::max());
    // A wrapped value of -1 would fail here. Being equal, the two inputs also pass the rule that
    // warn must not exceed critical.
    EXPECT_GT(std::get<TimeLimits>(limits).warn, Duration::zero());
}

// Checks the number reader directly, including which error wins when a text has more than one
// fault.
TEST(NumberParsing, ErrorsAndValues) {
    struct Case {
        const char* text;
        // The same type that parse_u64 returns, so one comparison covers both the alternative and
        // its value. The number rows spell out std::uint64_t to select that alternative.
        std::variant<std::uint64_t, NumberError> expected;
    };
    // Digits are read from the left and the first fault wins: in "99999999999999999999x" the
    // twentieth 9 already overflows, so the result is TooLarge and the x is not reached. A lone
    // "+" is InvalidDigit rather than Empty, one sign at most is allowed, and "-0" is refused
    // because a minus is not accepted even for zero.
    const Case cases[] = {
        {"0", std::uint64_t{0}},
        {"+17", std::uint64_t{17}},
        {"007", std::uint64_t{7}},
        {"18446744073709551615", std::uint64_t{18446744073709551615u}},
        {"18446744073709551616", NumberError::TooLarge},
        {"99999999999999999999x", NumberError::TooLarge},
        {"", NumberError::Empty},
        {"+", NumberError::InvalidDigit},
        {"-", NumberError::InvalidDigit},
        {"-0", NumberError::InvalidDigit},
        {"++1", NumberError::InvalidDigit},
        {"1 ", NumberError::InvalidDigit},
        {"0x10", NumberError::InvalidDigit},
    };
    // The quotes around the text make the empty string and the trailing space visible in a failure
    // message.
    for (const Case& c : cases) EXPECT_EQ(parse_u64(c.text), c.expected) << '"' << c.text << '"';
}

// The same Settings object is used throughout while the variable changes, so it must read the
// environment at each call and not keep a copy from when it was made.
TEST(ProcessSettings, ValuesThatAreNotTextCountAsAbsent) {
    const Settings settings = process_settings();
    runner::test_support::set_env("RUNNER_PARSE_TEST_SETTING", "ok");
    EXPECT_EQ(settings("RUNNER_PARSE_TEST_SETTING"), "ok");
    // One bad byte rejects the whole value; the valid "bad " before it is not returned.
    runner::test_support::set_env("RUNNER_PARSE_TEST_SETTING", "bad \xFF");
    EXPECT_EQ(settings("RUNNER_PARSE_TEST_SETTING"), std::nullopt);
    // Removes the variable from the process and sets up the last check, where an unset name gives
    // the same nullopt as invalid text.
    runner::test_support::unset_env("RUNNER_PARSE_TEST_SETTING");
    EXPECT_EQ(settings("RUNNER_PARSE_TEST_SETTING"), std::nullopt);
}

}  // namespace
}  // namespace runner::cli
