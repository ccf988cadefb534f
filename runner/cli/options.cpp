/*
 * Holds the table of options and splits a command line by it. split_arguments goes through the
 * arguments once, looks each name up with find_long or find_short, and files what it finds in a
 * SplitArgs under the option's id; the first problem ends it with a message instead. A second pass
 * over the table then looks for options repeated against their rule. Ids serve as indexes both
 * into the table and into SplitArgs, which is why the table's order is checked at compile time.
 * Whether a value makes sense for its option is not judged here.
 */
#include "runner/cli/options.hpp"

namespace runner::cli {
namespace {

using enum OptionId;

// The hint stays empty, as table_is_well_formed demands of an option without a value.
constexpr OptionDef flag(OptionId id, std::string_view short_name, std::string_view long_name,
                         std::string_view description) {
    return OptionDef{id, short_name, long_name, {}, description, Takes::Nothing, Occurs::Once, false};
}

// An option may be given once unless the row says Occurs::Many, and its hint must not be empty.
constexpr OptionDef valued(OptionId id, std::string_view short_name, std::string_view long_name,
                           std::string_view hint, std::string_view description, Occurs occurs = Occurs::Once) {
    return OptionDef{id, short_name, long_name, hint, description, Takes::Value, occurs, false};
}

// Rows must stand in the order of OptionId, because option() indexes by id; a new option needs its
// enumerator and its row at the same place. The last row is written out in full since both helpers
// make visible options.
constexpr std::array<OptionDef, kOptionCount> kTable = {
    flag(IncludeIgnored, "", "include-ignored", "Run ignored and not ignored tests"),
    flag(Ignored, "", "ignored", "Run only ignored tests"),
    flag(ForceRunInProcess, "", "force-run-in-process",
         "Forces tests to run in-process when a failure aborts the process"),
    flag(ExcludeShouldPanic, "", "exclude-should-panic", "Excludes tests marked as should_panic"),
    flag(Test, "", "test", "Run tests and not benchmarks"),
    flag(Bench, "", "bench", "Run benchmarks instead of tests"),
    flag(List, "", "list", "List all tests and benchmarks"),
    flag(FailFast, "", "fail-fast", "Don't start new tests after the first failure"),
    flag(Help, "h", "help", "Display this message"),
    valued(Logfile, "", "logfile", "PATH", "Write logs to the specified file (deprecated)"),
    flag(NoCapture, "", "no-capture", "don't capture stdout/stderr of each task, allow printing directly"),
    valued(TestThreads, "", "test-threads", "n_threads", "Number of threads used for running tests in parallel"),
    valued(Skip, "", "skip", "FILTER", "Skip tests whose names contain FILTER (this flag can be used multiple times)",
           Occurs::Many),
    flag(Quiet, "q", "quiet", "Display one character per test instead of one line. Alias to --format=terse"),
    flag(Exact, "", "exact", "Exactly match filters rather than by substring"),
    valued(Color, "", "color", "auto|always|never",
           "Configure coloring of output:\n"
           "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
           "always = always colorize output;\n"
           "never  = never colorize output;\n"),
    valued(Format, "", "format", "pretty|terse|json|junit",
           "Configure formatting of output:\n"
           "pretty = Print verbose output;\n"
           "terse  = Display one character per test;\n"
           "json   = Output a json document;\n"
           "junit  = Output a JUnit document\n"),
    flag(ShowOutput, "", "show-output", "Show captured stdout of successful tests"),
    valued(Experimental, "Z", "", "experimental-options",
           "Enable the flags open only to experimental use:\n"
           "experimental-options = Allow use of experimental features"),
    flag(ReportTime, "", "report-time",
         "Show execution time of each test.\n"
         "Threshold values for colorized output can be configured via\n"
         "`TEST_TIME_UNIT`, `TEST_TIME_INTEGRATION` and\n"
         "`TEST_TIME_DOCTEST` environment variables.\n"
         "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
         "Durations must be specified in milliseconds, e.g. `500,2000` means that the warn time\n"
         "is 0.5 seconds, and the critical time is 2 seconds.\n"
         "Not available for --format=terse"),
    flag(EnsureTime, "", "ensure-time",
         "Treat excess of the test execution time limit as error.\n"
         "Threshold values for this option can be configured via\n"
         "`TEST_TIME_UNIT`, `TEST_TIME_INTEGRATION` and\n"
         "`TEST_TIME_DOCTEST` environment variables.\n"
         "Expected format of environment variable is `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
         "`CRITICAL_TIME` here means the limit that should not be exceeded by test.\n"),
    flag(Shuffle, "", "shuffle", "Run tests in random order"),
    valued(ShuffleSeed, "", "shuffle-seed", "SEED",
           "Run tests in random order; seed the random number generator with SEED"),
    OptionDef{Nocapture, "", "nocapture", {}, "Deprecated, use `--no-capture`", Takes::Nothing, Occurs::Once, true},
};

// A short name longer than one character, or a long name of one, is a
// mistake in the table, caught when the runner is built.
constexpr bool table_is_well_formed() {
    bool any_short = false;
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        const OptionDef& def = kTable[i];
        // An id out of step with its row would make option() return the definition of another
        // option.
        if (static_cast<std::size_t>(def.id) != i) return false;
        if (def.short_name.size() > 1 || def.long_name.size() == 1) return false;
        if (def.short_name.empty() && def.long_name.empty()) return false;
        // Rejects both mismatches: a value without a hint, and a flag with one.
        if ((def.takes == Takes::Value) == def.hint.empty()) return false;
        any_short = any_short || !def.short_name.empty();
        // Comparing with the earlier rows alone still covers each pair once. Short names needn't
        // be compared with long ones, as their lengths can't be equal.
        for (std::size_t k = 0; k < i; ++k) {
            if (!def.short_name.empty() && def.short_name == kTable[k].short_name) return false;
            if (!def.long_name.empty() && def.long_name == kTable[k].long_name) return false;
        }
    }
    // The help layout indents options without a short name as if they had one.
    return any_short;
}
static_assert(table_is_well_formed());

// Names must match in full, so "lis" does not find "list". The result points into the static table
// and stays valid; it is null when nothing matches.
const OptionDef* find_long(std::string_view name) {
    for (const OptionDef& def : kTable) {
        // The test for an empty name matters for an argument like "--=x", whose name part is
        // empty: without it, that would match the row that has a short name only.
        if (!def.long_name.empty() && def.long_name == name) return &def;
    }
    return nullptr;
}

const OptionDef* find_short(char c) {
    for (const OptionDef& def : kTable) {
        if (def.short_name.size() == 1 && def.short_name[0] == c) return &def;
    }
    return nullptr;
}

std::string quoted_message(std::string_view before, std::string_view name, std::string_view after) {
    std::string message(before);
    message += name;
    message += after;
    return message;
}

}  // namespace

std::span<const OptionDef> option_table() { return kTable; }

// There is no range check, so the id must be one of the enumerators.
const OptionDef& option(OptionId id) { return kTable[static_cast<std::size_t>(id)]; }

// A flag is stored as an occurrence without a value, so this returns nullopt for a flag even when
// it was given; given() tells the two apart.
std::optional<std::string> SplitArgs::value(OptionId id) const {
    const Occurrences& all = occurrences(id);
    if (all.empty()) return std::nullopt;
    return all.front();
}

// Occurrences without a value are left out, but an empty value, as from "--skip=", is kept.
std::vector<std::string> SplitArgs::values(OptionId id) const {
    std::vector<std::string> out;
    for (const auto& v : occurrences(id)) {
        if (v) out.push_back(*v);
    }
    return out;
}

// The index i is shared with take_value, which may move it on by one. The returned SplitArgs owns
// copies of its strings and does not depend on args afterwards.
std::variant<SplitArgs, std::string> split_arguments(std::span<const std::string> args) {
    SplitArgs split;
    std::size_t i = 0;
    // The value of an option that takes one: the "=" part, else the rest of
    // the cluster, else the next argument, whatever it looks like.
    auto take_value = [&](std::optional<std::string> inline_value) -> std::optional<std::string> {
        // An empty inline value still counts as given, so "--skip=" does not swallow the next
        // argument.
        if (inline_value) return inline_value;
        // The increment consumes the argument, so the main loop won't read it again as an option.
        if (i + 1 < args.size()) return args[++i];
        return std::nullopt;
    };
    auto missing = [](const OptionDef& def) { return quoted_message("Argument to option '", def.name(), "' missing"); };

    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The first "--" is dropped and everything after it is free, including a further "--".
        if (arg == "--") {
            for (++i; i < args.size(); ++i) split.add_free(args[i]);
            break;
        }
        // A lone "-" and an empty argument are free arguments. The size test also keeps arg[1]
        // below in range.
        if (arg.size() < 2 || arg[0] != '-') {
            split.add_free(arg);
            continue;
        }
        if (arg[1] == '-') {
            const std::string_view body = std::string_view(arg).substr(2);
            // Only the first "=" separates, so "--logfile=a=b" has the value "a=b". Without one,
            // eq is npos and the name is the whole body.
            const auto eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            std::optional<std::string> inline_value;
            if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
            const OptionDef* def = find_long(name);
            if (def == nullptr) return quoted_message("Unrecognized option: '", name, "'");
            if (def->takes == Takes::Nothing) {
                // This also refuses "--exact=", where the inline value is present but empty.
                if (inline_value) return quoted_message("Option '", def->name(), "' does not take an argument");
                split.add(def->id, std::nullopt);
                continue;
            }
            auto value = take_value(std::move(inline_value));
            if (!value) return missing(*def);
            split.add(def->id, std::move(value));
            continue;
        }
        // A cluster of short options: "-qh", or "-Zexperimental-options".
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const OptionDef* def = find_short(arg[k]);
            if (def == nullptr) return quoted_message("Unrecognized option: '", std::string_view(&arg[k], 1), "'");
            if (def->takes == Takes::Nothing) {
                split.add(def->id, std::nullopt);
                continue;
            }
            std::optional<std::string> rest;
            // In a cluster "=" has no special meaning: "-Z=x" gives the value "=x". At the end of
            // the cluster rest stays unset, and take_value turns to the next argument.
            if (k + 1 < arg.size()) rest = arg.substr(k + 1);
            auto value = take_value(std::move(rest));
            if (!value) return missing(*def);
            split.add(def->id, std::move(value));
            // The rest of the cluster has been used up as the value, so its letters must not be
            // read as options.
            break;
        }
    }

    // This pass follows the table, not the command line: "-q -q --list --list" reports 'list',
    // whose row comes before that of 'quiet'. Long and short forms share an id, so "-q --quiet"
    // counts as two.
    for (const OptionDef& def : kTable) {
        if (def.occurs == Occurs::Once && split.occurrences(def.id).size() > 1) {
            return quoted_message("Option '", def.name(), "' given more than once");
        }
    }
    // Reached when splitting succeeded, which says nothing yet about options that exclude each
    // other or about malformed values.
    return split;
}

}  // namespace runner::cli
