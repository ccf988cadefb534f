// The help text, byte for byte.

#include "runner/cli/help.hpp"

#include <gtest/gtest.h>

#include "common/build_paths.hpp"
#include "common/test_files.hpp"

namespace runner::cli {
namespace {

using enum OptionId;

// The program path given here has to equal the one in the usage line of the approved file, because
// help_text copies it unchanged. The assertion stops the test at an empty file, before a
// comparison that would only print the whole text.
TEST(Help, MatchesTheApprovedText) {
    const std::string approved =
        vell_common::testing::read_file(std::string(kRunnerCliTestdata) + "/help.txt");
    ASSERT_FALSE(approved.empty());
    EXPECT_EQ(help_text("build/hook_chain"), approved);
}

// Just the start of the text is compared, so changes to the option table don't touch this test.
// The path with a space shows that nothing is quoted or escaped.
TEST(Help, UsageShowsTheProgramPathAsReceived) {
    for (const std::string program : {"./odd path/x", "..."}) {
        const std::string expected = "Usage: " + program + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
        EXPECT_EQ(help_text(program).substr(0, expected.size()), expected);
    }
}

TEST(Help, HeadsArePaddedToTwentyFourColumnsOrBreak) {
    struct Case {
        OptionId id;
        const char* block_start;
    };
    // These cover each shape of head: short and long name, long name with hint, a head too long
    // for its column, and a short name with a hint alone. A broken head keeps its trailing space,
    // so "--include-ignored " ends in one before the line break.
    const Case cases[] = {
        {Help, "    -h, --help          Display this message"},
        {Logfile, "        --logfile PATH  Write logs to the specified file (deprecated)"},
        {IncludeIgnored, "        --include-ignored \n                        Run ignored and not ignored tests"},
        {Experimental,
         "    -Z experimental-options\n"
         "                        Enable the flags open only to experimental use:\n"
         "                        experimental-options = Allow use of experimental\n"
         "                        features"},
        {Quiet,
         "    -q, --quiet         Display one character per test instead of one line.\n"
         "                        Alias to --format=terse"},
    };
    for (const Case& c : cases) EXPECT_EQ(option_block(option(c.id)), c.block_start) << option(c.id).name();
}

// The boundary of the head's column: a head of 23 characters is padded, one
// of 24 or more breaks the line (flags named so that the head, eight spaces,
// "--", the name and a space, has the length in question).
TEST(Help, HeadsOfTwentyFourCharactersOrMoreBreakTheLine) {
    struct Case {
        std::string_view name;
        const char* block;
    };
    // The lengths are 8 + 2 + 12 + 1 = 23, then 24 and 25.
    const Case cases[] = {
        {"twelve-chars", "        --twelve-chars  Says so"},
        {"thirteen-char", "        --thirteen-char \n                        Says so"},
        {"fourteen-chars", "        --fourteen-chars \n                        Says so"},
    };
    for (const Case& c : cases) {
        // The id is a filler, since option_block never reads it; the members left out default to a
        // visible flag.
        const OptionDef def{Help, "", c.name, "", "Says so"};
        EXPECT_EQ(option_block(def), c.block) << c.name;
    }
}

TEST(Help, ListsEveryOptionOfTheTableButTheHiddenOne) {
    const std::string help = help_text("p");
    for (const OptionDef& def : option_table()) {
        const std::string block = option_block(def);
        EXPECT_EQ(help.find(block) != std::string::npos, !def.hidden) << def.name();
    }
    // The trailing space is part of the head that option_block would print, so this finds the
    // hidden option even if its description were wrapped differently. The visible "--no-capture"
    // doesn't match because of its hyphen.
    EXPECT_EQ(help.find("nocapture "), std::string::npos);
}

TEST(Wrap, RowsOfAtMostTheWidthOneLineAtATime) {
    struct Case {
        const char* label;
        const char* text;
        std::size_t width;
        const char* wrapped;
    };
    // The separator "|" marks the row breaks in the expected text. Widths 7 and 6 sit on either
    // side of the exact length of "one two", and text made of nothing but white space gives no row
    // at all.
    const Case cases[] = {
        {"fits", "one two", 7, "one two"},
        {"breaks_before_overflowing_word", "one two", 6, "one|two"},
        {"long_word_stands_alone", "a abcdefgh b", 4, "a|abcdefgh|b"},
        {"runs_of_space_collapse", "  a \t  b  ", 10, "a b"},
        {"each_line_starts_a_row", "a\nb c\n\n\nd", 10, "a|b c|d"},
        {"empty", "  \n ", 10, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_description(c.text, c.width, "|"), c.wrapped) << c.label;
}

}  // namespace
}  // namespace runner::cli
