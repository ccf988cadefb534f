/*
 * Checks quoting and environment merging on fixed strings, without starting a process. Expected
 * values are compared exactly, so the merging tests pin the order of the entries as well as their
 * content.
 */
#include "runner/platform/windows/command_line.hpp"

#include <gtest/gtest.h>

namespace runner::platform::windows {
namespace {

// An argument and its quoted form. Both are C++ literals, so each backslash or quote in the real
// text takes two characters here.
struct Quoting {
    const char* argument;
    const char* quoted;
};

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrDrop) {
    const Quoting table[] = {
        {"plain", "plain"},
        {"C:\\path\\to\\tool.exe", "C:\\path\\to\\tool.exe"},  // backslashes alone stay as they are
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"end\\", "end\\"},                         // bare: nothing to escape
        {"a dir\\", "\"a dir\\\\\""},               // before the closing quote, doubled
        {"a\\\\b c", "\"a\\\\b c\""},               // not before a quote: unchanged
        {"x\\\"y", "\"x\\\\\\\"y\""},               // one backslash before a quote: 2n + 1
        {"x\\\\\"y z", "\"x\\\\\\\\\\\"y z\""},     // two before a quote: five
        {"{\"session_id\":\"s\"}", "\"{\\\"session_id\\\":\\\"s\\\"}\""},
    };
    for (const auto& row : table) EXPECT_EQ(quote_argument(row.argument), row.quoted) << row.argument;
    // The empty last argument must show up as a pair of quotes, or the parser would see one
    // argument fewer.
    EXPECT_EQ(command_line("C:\\tools\\vell.exe", {"deliver", "an agent", ""}),
              "C:\\tools\\vell.exe deliver \"an agent\" \"\"");
}

TEST(WindowsEnvironment, OverridesReplaceNamesWhateverTheirCaseAndTheLastWins) {
    const std::vector<std::string> inherited = {"=C:=C:\\work", "Path=C:\\bin", "HOME=C:\\old", "Keep=1",
                                                "userprofile=C:\\Users\\me"};
    const EnvOverrides env = {{"HOME", "C:\\a"}, {"USERPROFILE", "C:\\a"}, {"PATH", "C:\\tools"},
                              {"home", "C:\\b"}, {"NEW", "x=y"}};
    // Inherited survivors come first, then the overrides in their own order. The first HOME gives
    // way to the later "home", and NEW keeps the '=' inside its value.
    EXPECT_EQ(merged_environment(inherited, env),
              (std::vector<std::string>{"=C:=C:\\work", "Keep=1", "USERPROFILE=C:\\a", "PATH=C:\\tools",
                                        "home=C:\\b", "NEW=x=y"}));
}

// If names ended at the first '=', both entries would have an empty name and could not be told
// apart; here only the one for C: is replaced.
TEST(WindowsEnvironment, ADriveDirectoryEntryIsNamedUpToItsSecondEquals) {
    const std::vector<std::string> inherited = {"=C:=C:\\work", "=D:=D:\\"};
    EXPECT_EQ(merged_environment(inherited, {{"=C:", "C:\\other"}}),
              (std::vector<std::string>{"=D:=D:\\", "=C:=C:\\other"}));
    EXPECT_EQ(merged_environment(inherited, {}), inherited);
}

}  // namespace
}  // namespace runner::platform::windows
