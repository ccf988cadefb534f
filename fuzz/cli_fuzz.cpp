// Fuzzes the command line: splitting, the checks that turn the split into a
// RunConfig or a message, and the help text.
//
// The input is cut at NUL bytes into fields. A field that starts with the
// byte 0x01 is a runner setting, "\x01NAME=value"; every other field is an
// argument, the first one being the program path. The parse must end in one
// of its four outcomes, never with an empty message; a RunConfig must agree
// with the split it came from; settings must be read only where an option or
// the gate makes them matter, and each at most once. When the help is asked
// for, its text for the input's program path must differ from any other's
// only in the usage line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8.hpp"
#include "runner/cli/help.hpp"
#include "runner/cli/options.hpp"
#include "runner/cli/parse.hpp"

namespace {

using runner::RunConfig;
using namespace runner::cli;
using enum OptionId;

// Aborting makes the fuzzer report the input as a crash; unlike assert, this still works when
// NDEBUG is defined.
void require(bool condition) {
    if (!condition) std::abort();
}

// One fuzz input taken apart. The first of args is the program path, and args is empty only when
// every field was a setting. The transparent comparator lets settings be searched by string_view
// without building a string.
struct Input {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> settings;
};

// Cuts the bytes at each NUL, keeping empty fields as empty arguments. For example "prog", NUL,
// 0x01 "TEST_SHUFFLE=1", NUL, "--list" gives the arguments prog and --list and one setting. An
// input of no bytes gives one empty argument, and a trailing NUL adds one at the end.
Input read_input(std::string_view bytes) {
    Input input;
    while (true) {
        const auto nul = bytes.find('\0');
        const std::string_view field = bytes.substr(0, nul);
        if (!field.empty() && field.front() == '\x01') {
            const std::string_view setting = field.substr(1);
            const auto eq = setting.find('=');
            // The name ends at the first '=', so a value may contain more of them. Without any '='
            // the setting is present with an empty value, and a repeated name keeps its last
            // value.
            input.settings[std::string(setting.substr(0, eq))] =
                eq == std::string_view::npos ? std::string() : std::string(setting.substr(eq + 1));
        } else {
            input.args.emplace_back(field);
        }
        // This must come before the cut below: npos + 1 wraps to 0, which would remove nothing and
        // loop for ever.
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    return input;
}

// A setting of the input as the process's settings answer: a value that is
// not valid UTF-8 counts as absent.
std::optional<std::string> setting(const Input& input, std::string_view name) {
    const auto it = input.settings.find(name);
    if (it == input.settings.end() || !vell_common::is_valid_utf8(it->second)) return std::nullopt;
    return it->second;
}

// The input's settings, with every name asked for.
struct RecordingSettings {
    const Input* input;
    // Kept in the order asked, repeats included, so that a second read of a name shows up and two
    // parses can be compared.
    std::vector<std::string> asked;

    // The returned function holds a pointer to this object, so the recorder must outlive it and
    // must not be moved meanwhile.
    Settings lookup() {
        return [this](std::string_view name) -> std::optional<std::string> {
            asked.emplace_back(name);
            return setting(*input, name);
        };
    }
    bool was_asked(std::string_view name) const {
        for (const auto& n : asked) {
            if (n == name) return true;
        }
        return false;
    }
};

// The message of either failing outcome, and an empty view for a RunConfig or a help request. The
// view refers to the outcome's own text, so the outcome must outlive it.
std::string_view message_of(const ParseOutcome& outcome) {
    if (const auto* e = std::get_if<ParseError>(&outcome)) return e->message;
    if (const auto* f = std::get_if<FatalSetting>(&outcome)) return f->message;
    return {};
}

// Checks in one direction only: a setting that was read must have had a reason to be read. The
// reverse is not demanded, so a parse that stops at an error may have read fewer settings.
void check_settings_read(const RecordingSettings& recorded, const SplitArgs& split, bool gate_open) {
    static const std::set<std::string, std::less<>> known = {
        "TEST_ALLOW_EXPERIMENTAL", "TEST_NOCAPTURE",        "TEST_SHUFFLE",      "TEST_SHUFFLE_SEED",
        "TEST_TIME_UNIT",          "TEST_TIME_INTEGRATION", "TEST_TIME_DOCTEST",
    };
    std::set<std::string, std::less<>> seen;
    for (const auto& name : recorded.asked) {
        require(known.count(name) == 1);      // TEST_THREADS is the run's, never the parser's
        require(seen.insert(name).second);    // each read once
    }
    if (recorded.was_asked("TEST_ALLOW_EXPERIMENTAL")) require(split.given(Experimental));
    if (recorded.was_asked("TEST_SHUFFLE")) require(gate_open && !split.given(Shuffle));
    if (recorded.was_asked("TEST_SHUFFLE_SEED")) require(gate_open && !split.given(ShuffleSeed));
    // Either spelling of the option settles the matter, so the setting may be read only when both
    // are absent. It needs no gate, unlike the shuffle and time settings.
    if (recorded.was_asked("TEST_NOCAPTURE")) require(!split.given(NoCapture) && !split.given(Nocapture));
    for (const std::string_view name : {"TEST_TIME_UNIT", "TEST_TIME_INTEGRATION", "TEST_TIME_DOCTEST"}) {
        if (recorded.was_asked(name)) require(gate_open && (split.given(ReportTime) || split.given(EnsureTime)));
    }
}

// Derives each field again from the split and the settings and compares it with the config. It is
// called only when the parse gave a RunConfig, so a combination that should have ended in a
// message fails here.
void check_config(const RunConfig& config, const SplitArgs& split, const Input& input, bool gate_open) {
    // A config means that -Z, when given, was accepted.
    require(gate_open == split.given(Experimental));
    for (const OptionId gated : {ForceRunInProcess, ExcludeShouldPanic, FailFast, ReportTime, EnsureTime, Shuffle,
                                 ShuffleSeed}) {
        if (split.given(gated)) require(gate_open);
    }

    require(!config.test_threads || *config.test_threads > 0);
    require(config.test_threads.has_value() == split.given(TestThreads));

    using runner::OutputFormat;
    if (config.format == OutputFormat::Json || config.format == OutputFormat::Junit) require(gate_open);
    if (const auto format = split.value(Format)) {
        // Only these exact lower-case words may lead to a config, and a given format wins over
        // Quiet, which counts only in the other branch.
        const std::map<std::string, OutputFormat, std::less<>> words = {
            {"pretty", OutputFormat::Pretty}, {"terse", OutputFormat::Terse},
            {"json", OutputFormat::Json},     {"junit", OutputFormat::Junit}};
        require(words.count(*format) == 1 && words.at(*format) == config.format);
    } else {
        require(config.format == (split.given(Quiet) ? OutputFormat::Terse : OutputFormat::Pretty));
    }

    using runner::ColorChoice;
    const auto color = split.value(Color);
    // Any word other than auto and always maps to Never here, so the check after this one is what
    // rules out unknown words.
    require(config.color == (!color || *color == "auto" ? ColorChoice::Auto
                             : *color == "always"       ? ColorChoice::Always
                                                        : ColorChoice::Never));
    if (color) require(*color == "auto" || *color == "always" || *color == "never");

    require(config.filters == split.free());
    require(config.skip == split.values(Skip));
    require(config.logfile == split.value(Logfile));
    require(config.list == split.given(List));
    require(config.exact == split.given(Exact));
    require(config.bench == split.given(Bench));
    // Test entries run by default; Bench alone turns them off, and Bench with Test runs both
    // kinds.
    require(config.run_test_entries == (!split.given(Bench) || split.given(Test)));
    require(config.show_output == split.given(ShowOutput));
    require(config.fail_fast == split.given(FailFast));
    require(config.force_run_in_process == split.given(ForceRunInProcess));
    require(config.exclude_should_panic == split.given(ExcludeShouldPanic));

    // Checked before the mode, because the comparison below looks at IncludeIgnored first and
    // would accept both options together as Yes.
    require(!(split.given(IncludeIgnored) && split.given(Ignored)));
    using runner::IgnoredMode;
    require(config.ignored_mode == (split.given(IncludeIgnored) ? IgnoredMode::Yes
                                    : split.given(Ignored)      ? IgnoredMode::Only
                                                                : IgnoredMode::No));

    const auto nocapture_setting = setting(input, "TEST_NOCAPTURE");
    // Only the exact value "0" means off: an empty value turns nocapture on, just as "1" does.
    require(config.nocapture == (split.given(NoCapture) || split.given(Nocapture) ||
                                 (nocapture_setting && *nocapture_setting != "0")));

    require(config.timing.has_value() == (split.given(ReportTime) || split.given(EnsureTime)));
    if (config.timing) {
        require(config.timing->fail_on_excess == split.given(EnsureTime));
        for (const auto* limits : {&config.timing->unit, &config.timing->integration, &config.timing->doc}) {
            // Equal limits are allowed; a warning limit above the critical one is not.
            require(limits->warn.count() >= 0 && limits->warn <= limits->critical);
        }
    }

    const auto shuffle_setting = setting(input, "TEST_SHUFFLE");
    // The option needs no further condition, since a config with a gated option already implies an
    // open gate. The setting counts only with the gate open and, as for nocapture, with any value
    // but "0".
    require(config.shuffle == (split.given(Shuffle) || (gate_open && shuffle_setting && *shuffle_setting != "0")));
    // The option's text wins over the setting's, which counts only with the gate open. The seed is
    // expected in the config even when shuffle itself is off.
    const auto seed_text = split.given(ShuffleSeed) ? split.value(ShuffleSeed)
                           : gate_open              ? setting(input, "TEST_SHUFFLE_SEED")
                                                    : std::nullopt;
    if (seed_text) {
        const auto seed = parse_u64(*seed_text);
        // A seed that does not parse must have ended in a message, so with a config the text has
        // to hold a number, and the same one.
        require(std::holds_alternative<std::uint64_t>(seed) && config.shuffle_seed == std::get<std::uint64_t>(seed));
    } else {
        require(!config.shuffle_seed);
    }
}

// Compares the help for this program path with the help for a fixed name. The path may itself
// contain a line break, so the usage line is measured by its expected length, not by searching for
// its end.
void check_help(const std::vector<std::string>& args) {
    // Everything from the first line break on, built once and reused for later inputs.
    static const std::string reference_tail = [] {
        const std::string text = help_text("prog");
        return text.substr(text.find('\n'));
    }();
    const std::string program = args.empty() ? "..." : args.front();
    const std::string text = help_text(program);
    const std::string head = "Usage: " + program + " [OPTIONS] [FILTERS...]";
    // The size comes first: it ensures that the offset in the last comparison lies within the
    // text, where compare would otherwise throw.
    require(text.size() == head.size() + reference_tail.size());
    require(text.compare(0, head.size(), head) == 0);
    require(text.compare(head.size(), std::string::npos, reference_tail) == 0);
}

}  // namespace

// Runs the splitter on its own as well as the whole parse, then judges the parse by the split.
// Each call builds its input and recorders afresh, and a broken rule ends the process through
// require.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = read_input(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::span<const std::string> args(input.args);

    // The splitter gets the arguments without the program path. The test for empty is needed
    // because subspan(1) of an empty span is undefined.
    auto split_or_error = split_arguments(args.empty() ? args : args.subspan(1));
    RecordingSettings recorded{&input, {}};
    const ParseOutcome outcome = parse_command_line(args, recorded.lookup());
    require(!outcome.valueless_by_exception() && outcome.index() < 4);
    if (!std::holds_alternative<RunConfig>(outcome) && !std::holds_alternative<HelpRequested>(outcome)) {
        require(!message_of(outcome).empty());
    }

    // The same input parses the same way again.
    RecordingSettings again{&input, {}};
    // A difference here, even in the order of the settings read, would mean that the parse depends
    // on something besides its input, such as state left by the first call.
    const ParseOutcome second = parse_command_line(args, again.lookup());
    require(second.index() == outcome.index() && message_of(second) == message_of(outcome));
    require(again.asked == recorded.asked);

    if (const auto* split_error = std::get_if<std::string>(&split_or_error)) {
        // Splitting errors come first, unchanged, and nothing is read.
        require(!split_error->empty());
        const auto* error = std::get_if<ParseError>(&outcome);
        require(error != nullptr && error->message == *split_error);
        require(recorded.asked.empty());
    } else {
        const SplitArgs& split = std::get<SplitArgs>(split_or_error);
        for (const OptionDef& def : option_table()) {
            const auto& occurrences = split.occurrences(def.id);
            if (def.occurs == Occurs::Once) require(occurrences.size() <= 1);
            // An option that takes a value has one at every occurrence, and a flag never has one.
            for (const auto& value : occurrences) require(value.has_value() == (def.takes == Takes::Value));
        }
        // Once splitting has succeeded, a help request wins over any error the later checks would
        // find, and no help appears unasked.
        require(std::holds_alternative<HelpRequested>(outcome) == split.given(Help));
        if (split.given(Help)) require(recorded.asked.empty());
        // Works the gate out independently of the parser. The setting only has to be present and
        // valid UTF-8, so even "0" or an empty value counts, while the option's value must match
        // exactly.
        const bool gate_open = split.given(Experimental) && setting(input, "TEST_ALLOW_EXPERIMENTAL") &&
                               split.value(Experimental) == "experimental-options";
        check_settings_read(recorded, split, gate_open);
        // Outcomes with a message have no config to compare, so for them the settings read are the
        // last thing checked.
        if (const auto* config = std::get_if<RunConfig>(&outcome)) check_config(*config, split, input, gate_open);
    }

    // The entry prints the help for exactly this outcome.
    if (std::holds_alternative<HelpRequested>(outcome)) check_help(input.args);
    return 0;
}
