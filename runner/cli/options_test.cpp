// Splitting the command line into options, values and free arguments.

#include "runner/cli/options.hpp"

#include <gtest/gtest.h>

namespace runner::cli {
namespace {

using enum OptionId;
using Args = std::vector<std::string>;

std::string error_of(const Args& args) {
    auto result = split_arguments(args);
    if (auto* message = std::get_if<std::string>(&result)) return *message;
    return "<no error>";
}

// A fatal assertion can't be used in a function that returns a value, so an unexpected error is
// recorded with ADD_FAILURE and the caller goes on with an empty SplitArgs.
SplitArgs split_of(const Args& args) {
    auto result = split_arguments(args);
    if (auto* message = std::get_if<std::string>(&result)) ADD_FAILURE() << "unexpected error: " << *message;
    return std::get_if<SplitArgs>(&result) ? std::get<SplitArgs>(result) : SplitArgs{};
}

TEST(OptionTable, EveryOptionIsFoundUnderItsNames) {
    for (const OptionDef& def : option_table()) {
        Args args;
        const std::string value = def.takes == Takes::Value ? "=v" : "";
        if (!def.long_name.empty()) args.push_back("--" + std::string(def.long_name) + value);
        // Used for options without a long name. The attached "v" becomes the value; for a flag it
        // would be read as another short option, so a flag with just a short name would need a
        // different argument here.
        if (!def.short_name.empty() && def.long_name.empty()) args.push_back("-" + std::string(def.short_name) + "v");
        const SplitArgs split = split_of(args);
        EXPECT_TRUE(split.given(def.id)) << def.name();
        // A value taken for a free argument would show here, even though the option itself was
        // found.
        EXPECT_TRUE(split.free().empty()) << def.name();
    }
}

TEST(OptionTable, HelpAndQuietHaveShortNames) {
    EXPECT_TRUE(split_of({"-h"}).given(Help));
    EXPECT_TRUE(split_of({"-q"}).given(Quiet));
    // With no long name, name() falls back to the short one, and messages then quote that.
    EXPECT_EQ(option(Experimental).name(), "Z");
    EXPECT_TRUE(option(Nocapture).hidden);
}

// The label becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
struct ErrorCase {
    const char* label;
    Args args;
    const char* message;
};

class SplitErrors : public testing::TestWithParam<ErrorCase> {};

// Whole messages are compared, so a change of wording in split_arguments has to be made here too.
TEST_P(SplitErrors, ReportTheExactMessage) { EXPECT_EQ(error_of(GetParam().args), GetParam().message); }

// The cases go from unknown names to refused or missing values, then repeats, then the order in
// which errors win. Asking for help doesn't stop the splitting, so an unknown option after
// "--help" is still an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitErrors,
    testing::Values(
        ErrorCase{"unknown_long", {"--frobnicate"}, "Unrecognized option: 'frobnicate'"},
        ErrorCase{"unknown_long_with_value", {"--frob=1"}, "Unrecognized option: 'frob'"},
        ErrorCase{"no_abbreviations", {"--lis"}, "Unrecognized option: 'lis'"},
        ErrorCase{"unknown_short", {"-x"}, "Unrecognized option: 'x'"},
        ErrorCase{"unknown_in_cluster", {"-qx"}, "Unrecognized option: 'x'"},
        ErrorCase{"help_then_unknown", {"--help", "--bogus"}, "Unrecognized option: 'bogus'"},
        ErrorCase{"flag_with_value", {"--list=yes"}, "Option 'list' does not take an argument"},
        ErrorCase{"flag_with_empty_value", {"--exact="}, "Option 'exact' does not take an argument"},
        ErrorCase{"value_missing_at_end", {"--test-threads"}, "Argument to option 'test-threads' missing"},
        ErrorCase{"short_value_missing", {"-Z"}, "Argument to option 'Z' missing"},
        ErrorCase{"quiet_twice", {"-q", "-q"}, "Option 'quiet' given more than once"},
        ErrorCase{"quiet_long_and_short", {"-q", "--quiet"}, "Option 'quiet' given more than once"},
        ErrorCase{"help_twice", {"-h", "--help"}, "Option 'help' given more than once"},
        ErrorCase{"cluster_repeats", {"-qq"}, "Option 'quiet' given more than once"},
        ErrorCase{"valued_twice", {"--color=never", "--color", "always"}, "Option 'color' given more than once"},
        // Splitting errors come in argument order; duplicates only after the
        // last argument.
        ErrorCase{"first_error_wins", {"--bad1", "--list=x"}, "Unrecognized option: 'bad1'"},
        ErrorCase{"duplicate_after_unknown", {"-q", "-q", "--bad"}, "Unrecognized option: 'bad'"},
        ErrorCase{"duplicate_after_missing", {"--list", "--list", "--skip"}, "Argument to option 'skip' missing"}),
    [](const testing::TestParamInfo<ErrorCase>& param_info) { return std::string(param_info.param.label); });

TEST(Split, FreeArgumentsAnywhereAndAfterDoubleDash) {
    // The first "--" ends the options and disappears; the "--list", "-q" and second "--" behind it
    // are kept as free arguments, and "-" is one even before it.
    const SplitArgs split = split_of({"one", "--exact", "-", "two", "--", "--list", "-q", "--"});
    EXPECT_EQ(split.free(), (Args{"one", "-", "two", "--list", "-q", "--"}));
    EXPECT_TRUE(split.given(Exact));
    EXPECT_FALSE(split.given(List));
    EXPECT_FALSE(split.given(Quiet));
}

TEST(Split, ValuesComeFromEqualsTheClusterOrTheNextArgument) {
    // Three arguments that look like options are really read by position: "--list" is the value of
    // the first "--skip", "-q" that of "--color", and "--skip=" brings its own empty value, so it
    // leaves "--color" alone.
    const SplitArgs split = split_of({"--logfile=a=b", "--skip", "--list", "-Zexperimental-options",
                                      "--skip=", "--color", "-q"});
    EXPECT_EQ(split.value(Logfile), "a=b");  // split at the first "="
    // The next argument is the value whatever it looks like.
    EXPECT_EQ(split.values(Skip), (Args{"--list", ""}));
    // An option used up as a value must not also count as given.
    EXPECT_FALSE(split.given(List));
    EXPECT_EQ(split.value(Experimental), "experimental-options");
    EXPECT_EQ(split.value(Color), "-q");
    EXPECT_FALSE(split.given(Quiet));
}

TEST(Split, ClusterEndsAtAnOptionThatTakesAValue) {
    // The flags h and q are taken one by one, then Z claims all that is left. In "-qZ" nothing is
    // left, so the next argument becomes the value. Splitting accepts "x" there, because the check
    // of Z's value belongs to parse_command_line.
    const SplitArgs split = split_of({"-hqZexperimental-options"});
    EXPECT_TRUE(split.given(Help));
    EXPECT_TRUE(split.given(Quiet));
    EXPECT_EQ(split.value(Experimental), "experimental-options");
    const SplitArgs separate = split_of({"-qZ", "x"});
    EXPECT_EQ(separate.value(Experimental), "x");
}

TEST(Split, SkipMayRepeatAndKeepsOrder) {
    // Equal values are not merged, and both ways of writing the value end up in one list.
    EXPECT_EQ(split_of({"--skip", "a", "--skip=b", "--skip", "a"}).values(Skip), (Args{"a", "b", "a"}));
}

// The two ids differ by a single capital letter and have separate occurrence lists, so giving both
// is no repeat. parse_command_line later treats them alike.
TEST(Split, NocaptureAndNoCaptureAreSeparateOptions) {
    const SplitArgs split = split_of({"--nocapture", "--no-capture"});
    EXPECT_TRUE(split.given(Nocapture));
    EXPECT_TRUE(split.given(NoCapture));
}

}  // namespace
}  // namespace runner::cli
