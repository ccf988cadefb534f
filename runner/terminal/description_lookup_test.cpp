/*
 * Tests the search for terminal descriptions one stage at a time, then as a whole. Directory lists
 * are compared for given environments, without touching the disk. File lookup runs on small trees
 * in temporary directories, where most files can hold anything because only their existence
 * counts. Reading and loading use compiled entries, since there the content must parse.
 */
#include "runner/terminal/description_lookup.hpp"

#include <gtest/gtest.h>

#include "runner/platform/environment.hpp"
#include "runner/terminal/terminal_test_env.hpp"
#include "runner/terminal/terminfo_test_support.hpp"

namespace runner::terminal {
namespace {

using testing::fake_environment;
using testing::TempDir;

// The order is part of what is checked, because the lookup stops at the first directory that has
// the file.
const std::vector<std::string> kSystemDirectories = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                                                     "/boot/system/data/terminfo"};

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(DescriptionDirectories, FollowTheEnvironment) {
    // The separator comes from the platform, as it does in the code under test, so the cases hold
    // where it is not a colon.
    const std::string sep(1, platform::kPathListSeparator);
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<std::string> home;
        std::vector<std::string> expected;
    };
    // TERMINFO is put in front of whatever follows, while TERMINFO_DIRS replaces the home and
    // system directories. An empty part stands for /usr/share/terminfo wherever it occurs: "/a"
    // followed by a separator has two parts, the second one empty.
    const Case cases[] = {
        {"defaults with a home", {}, "/home/u", joined({"/home/u/.terminfo"}, kSystemDirectories)},
        {"defaults without a home", {}, std::nullopt, kSystemDirectories},
        {"TERMINFO first", {{"TERMINFO", "/t"}}, "/home/u", joined({"/t", "/home/u/.terminfo"}, kSystemDirectories)},
        {"TERMINFO_DIRS replaces home and system directories", {{"TERMINFO_DIRS", "/a" + sep + "/b"}}, "/home/u", {"/a", "/b"}},
        {"empty part is the default directory", {{"TERMINFO_DIRS", "/a" + sep + sep + "/b"}}, "/h", {"/a", "/usr/share/terminfo", "/b"}},
        {"empty TERMINFO_DIRS", {{"TERMINFO_DIRS", ""}}, "/h", {"/usr/share/terminfo"}},
        {"trailing separator", {{"TERMINFO_DIRS", "/a" + sep}}, std::nullopt, {"/a", "/usr/share/terminfo"}},
        {"both", {{"TERMINFO", "/t"}, {"TERMINFO_DIRS", sep + "/a"}}, "/h", {"/t", "/usr/share/terminfo", "/a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description_directories(fake_environment(c.env), c.home), c.expected) << c.what;
    }
}

TEST(HomeDirectory, PrefersHome) {
    EXPECT_EQ(home_directory(fake_environment({{"HOME", "/somewhere/else"}})), "/somewhere/else");
    // An empty HOME does not count; the user database may still know one.
    EXPECT_NE(home_directory(fake_environment({{"HOME", ""}})), std::optional<std::string>(""));
}

TEST(FindDescriptionFile, FirstLetterThenHexDirectory) {
    TempDir root;
    // The letter x has code point 0x78, so both directories are valid places for "xterm".
    const std::string letter = root.write("one/x/xterm", "a");
    const std::string hex = root.write("one/78/xterm", "b");
    const std::string only_hex = root.write("one/78/xterm-hex", "c");
    const std::vector<std::string> dirs = {root.path() + "/one"};
    EXPECT_EQ(find_description_file("xterm", dirs), letter);
    EXPECT_EQ(find_description_file("xterm-hex", dirs), only_hex);
    // With the letter form gone, the same call must fall through to the hex form.
    std::filesystem::remove(letter);
    EXPECT_EQ(find_description_file("xterm", dirs), hex);
}

TEST(FindDescriptionFile, HexDirectoryIsTheLowerCaseCodePoint) {
    TempDir root;
    const std::vector<std::string> dirs = {root.path()};
    // The second value is the expected directory: E2 82 AC decodes to U+20AC, so "20ac". FF cannot
    // start a character, so the byte itself gives "ff".
    const std::pair<std::string, std::string> cases[] = {
        {"Apple", "41"},
        {"\xc3\xa9toile", "e9"},          // the code point, not the first byte (c3)
        {"\xe2\x82\xacterm", "20ac"},
        {"\xffweird", "ff"},              // a stray byte counts as its own character
    };
    for (const auto& [name, sub] : cases) {
        root.write("c3/" + name, "");     // decoys: the first byte of the name
        // Nothing may be found yet. For the name starting with C3 A9, a lookup that used the first
        // byte would hit the decoy.
        EXPECT_EQ(find_description_file(name, dirs), std::nullopt) << name;
        const std::string path = root.write(sub + "/" + name, "");
        EXPECT_EQ(find_description_file(name, dirs), path) << name;
    }
}

TEST(FindDescriptionFile, FirstDirectoryWithTheFileWins) {
    TempDir root;
    root.write("second/v/vt100", "2");
    root.write("third/v/vt100", "3");
    root.write("first/o/other", "1");
    // The list starts with a directory that does not exist and one that lacks vt100; neither may
    // end the search.
    const std::vector<std::string> dirs = {root.path() + "/missing", root.path() + "/first", root.path() + "/second",
                                           root.path() + "/third"};
    EXPECT_EQ(find_description_file("vt100", dirs), root.path() + "/second/v/vt100");
    EXPECT_EQ(find_description_file("other", dirs), root.path() + "/first/o/other");
    // Directory order comes before the form of the path: the hex form in an earlier directory wins.
    root.write("first/76/vt100", "1");
    EXPECT_EQ(find_description_file("vt100", dirs), root.path() + "/first/76/vt100");
}

TEST(FindDescriptionFile, NothingFound) {
    TempDir root;
    root.write("d/x/xterm", "");
    const std::vector<std::string> dirs = {root.path() + "/d"};
    EXPECT_EQ(find_description_file("", dirs), std::nullopt);
    // The name must match in full; an existing "xterm" is no substitute for "xterm-256color".
    EXPECT_EQ(find_description_file("xterm-256color", dirs), std::nullopt);
    EXPECT_EQ(find_description_file("xterm", {}), std::nullopt);
    // A candidate directory that is a file is skipped.
    EXPECT_EQ(find_description_file("xterm", {root.path() + "/d/x/xterm", root.path() + "/d"}),
              root.path() + "/d/x/xterm");
}

TEST(ReadDescriptionFile, ParsesRegularFilesOnly) {
    TempDir root;
    testing::CompiledDescription compiled;
    compiled.number(testing::kColors, 256);
    const std::string good = root.write("g/good", compiled.bytes());
    // The first two bytes are not a known magic number, so parsing fails at once.
    const std::string bad = root.write("b/bad", "not a description");
    auto parsed = read_description_file(good);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().number("colors"), 256u);
    EXPECT_FALSE(read_description_file(bad).ok());
    // The path exists but is a directory, which must give an error and not an empty description.
    EXPECT_FALSE(read_description_file(root.path() + "/g").ok()) << "a directory";
    EXPECT_FALSE(read_description_file(root.path() + "/none").ok());
}

TEST(LoadDescriptionFromTerm, UsesTermAndTheDirectories) {
    TempDir root;
    testing::CompiledDescription compiled;
    compiled.names = "fancy";
    root.write("dirs/f/fancy", compiled.bytes());
    // These two bytes are the valid magic number for 16-bit entries with nothing after it, so the
    // file is found and recognised but its header is truncated.
    root.write("dirs/b/broken", "\x1a\x01");
    const std::string dirs = root.path() + "/dirs";

    auto found = load_description_from_term(fake_environment({{"TERM", "fancy"}, {"TERMINFO_DIRS", dirs}}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value().names, std::vector<std::string>{"fancy"});
    // TERMINFO_DIRS points to a missing directory, so success shows that TERMINFO itself is
    // searched.
    auto via_terminfo = load_description_from_term(
        fake_environment({{"TERM", "fancy"}, {"TERMINFO", dirs}, {"TERMINFO_DIRS", root.path() + "/none"}}));
    EXPECT_TRUE(via_terminfo.ok());

    // The four failures arise at different points: TERM is not set, its empty name is refused by
    // the lookup, the file is found but does not parse, and no file exists for the name.
    EXPECT_FALSE(load_description_from_term(fake_environment({{"TERMINFO_DIRS", dirs}})).ok()) << "TERM unset";
    EXPECT_FALSE(load_description_from_term(fake_environment({{"TERM", ""}, {"TERMINFO_DIRS", dirs}})).ok());
    EXPECT_FALSE(load_description_from_term(fake_environment({{"TERM", "broken"}, {"TERMINFO_DIRS", dirs}})).ok());
    EXPECT_FALSE(load_description_from_term(fake_environment({{"TERM", "absent"}, {"TERMINFO_DIRS", dirs}})).ok());
}

}  // namespace
}  // namespace runner::terminal
