/*
 * Builds compiled terminfo files in memory and checks that parse_description either decodes them
 * exactly or refuses them with an error. The parsing tests set the fields of a CompiledDescription
 * and let bytes() lay out the file, so a count in the header can be made to disagree with the data
 * behind it. colour_terminal is the well-formed base for the damaged inputs. The last test checks
 * msys_description, which hands back a ready description without any bytes to parse.
 */
#include "runner/terminal/description.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "runner/terminal/terminfo_test_support.hpp"

namespace runner::terminal {
namespace {

using testing::CompiledDescription;

// Boolean slot 0 holds 0 and slot 1 holds 1, so bw is off and am is on. Each call returns a new
// object, so a test can edit its own without affecting the others.
CompiledDescription colour_terminal() {
    CompiledDescription d;
    d.booleans = {0, 1};
    d.number(testing::kCols, 80).number(testing::kColors, 8);
    d.string(testing::kSgr0, "\x1b[m").string(testing::kSetaf, "\x1b[3%p1%dm");
    return d;
}

TEST(ParseDescription, ReadsNamesBooleansNumbersAndStrings) {
    auto parsed = parse_description(colour_terminal().bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const TerminalDescription& d = parsed.value();
    EXPECT_EQ(d.names, (std::vector<std::string>{"test", "a test terminal"}));
    EXPECT_EQ(d.booleans, (std::set<std::string, std::less<>>{"am"}));
    EXPECT_EQ(d.numbers, (std::map<std::string, std::uint32_t, std::less<>>{{"cols", 80}, {"colors", 8}}));
    EXPECT_EQ(d.strings, (std::map<std::string, std::string, std::less<>>{{"sgr0", "\x1b[m"}, {"setaf", "\x1b[3%p1%dm"}}));
    EXPECT_EQ(d.number("colors"), 8u);
    // An absent number is nullopt and an absent string is a null pointer, so neither can be
    // confused with a stored 0 or an empty string.
    EXPECT_EQ(d.number("lines"), std::nullopt);
    ASSERT_NE(d.string("sgr0"), nullptr);
    EXPECT_EQ(d.string("setab"), nullptr);
    EXPECT_TRUE(d.has_boolean("am"));
    EXPECT_FALSE(d.has_boolean("bw"));
}

TEST(ParseDescription, OnlyBooleanByteOneSetsTheCapability) {
    CompiledDescription d;
    // Slots 0 and 5, bw and eo, hold the only bytes equal to 1. The bytes 2, 0xFE and 0xFF do not
    // make the file invalid; they just leave their capability unset.
    d.booleans = {1, 0, 2, 0xFE, 0xFF, 1};
    auto parsed = parse_description(d.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().booleans, (std::set<std::string, std::less<>>{"bw", "eo"}));
}

TEST(ParseDescription, NumbersByMagic) {
    // The magic decides how wide a stored number is: 16 bits for 0432, 32 bits for 01036. All ones
    // at that width means absent, so 0xFFFF is absent under the first and 65535 under the second.
    struct Case {
        std::uint16_t magic;
        std::uint32_t stored;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {0432, 80, 80u},
        {0432, 0xFFFF, std::nullopt},          // all ones: absent
        {0432, 0xFFFE, 0xFFFEu},               // anything else is present
        {0432, 0x8000, 0x8000u},
        {01036, 0x1000000, 0x1000000u},
        {01036, 0xFFFF, 0xFFFFu},              // only 32 ones are absent here
        {01036, 0xFFFFFFFF, std::nullopt},
        {01036, 0xFFFFFFFE, 0xFFFFFFFEu},
    };
    for (const auto& c : cases) {
        CompiledDescription d;
        d.magic = c.magic;
        // The second number sits right behind the first, so reading with the wrong width would
        // take pairs from the wrong bytes.
        d.number(testing::kColors, c.stored).number(testing::kColors + 1, 64);
        auto parsed = parse_description(d.bytes());
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed.value().number("colors"), c.expected) << "magic " << c.magic << " stored " << c.stored;
        EXPECT_EQ(parsed.value().number("pairs"), 64u) << "magic " << c.magic << " stored " << c.stored;
    }
}

TEST(ParseDescription, PaddingByteFollowsAnOddNamesAndBooleansSize) {
    // names size is the name length plus its NUL.
    for (const std::string names : {"a", "ab"}) {
        // Numbers start at an even offset. The names "a" take 2 bytes, so 1 or 3 booleans call for
        // a padding byte; "ab" takes 3, so 0 or 2 booleans do.
        for (std::size_t boolean_count = 0; boolean_count < 4; ++boolean_count) {
            CompiledDescription d;
            d.names = names;
            d.booleans.assign(boolean_count, 1);
            // The two bytes differ, so a read shifted by one byte cannot yield 0x1234.
            d.number(testing::kCols, 0x1234);
            d.string(0, "x");
            auto parsed = parse_description(d.bytes());
            ASSERT_TRUE(parsed.ok()) << parsed.error().message;
            EXPECT_EQ(parsed.value().number("cols"), 0x1234u) << names << " " << boolean_count;
            EXPECT_EQ(parsed.value().booleans.size(), boolean_count);
            ASSERT_NE(parsed.value().string("cbt"), nullptr);
            EXPECT_EQ(*parsed.value().string("cbt"), "x");
        }
    }
}

TEST(ParseDescription, StringOffsets) {
    CompiledDescription d;
    // The length is passed because the literal contains NULs; without it the table would stop
    // after "abc".
    d.table = std::string("abc\0de\0", 7);
    // Offset 1 points inside "abc" and gives "bc", so strings may share a tail. Offsets 3 and 6
    // land on a NUL and give empty strings. 0xFFFF leaves its capability out, while 0xFFFE yields
    // cr as an empty string.
    d.offsets = {0, 0xFFFF, 0xFFFE, 1, 4, 3, 6};
    auto parsed = parse_description(d.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().strings,
              (std::map<std::string, std::string, std::less<>>{
                  {"cbt", "abc"}, {"cr", ""}, {"csr", "bc"}, {"tbc", "de"}, {"clear", ""}, {"el", ""}}));
}

TEST(ParseDescription, MinusOneCountsAsZero) {
    CompiledDescription d;
    // 0xFFFF is -1 as a signed 16-bit value. The names size is left alone here, because a file
    // without names is refused.
    d.boolean_count = 0xFFFF;
    d.number_count = 0xFFFF;
    d.string_count = 0xFFFF;
    d.table_size = 0xFFFF;
    auto parsed = parse_description(d.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_TRUE(parsed.value().booleans.empty());
    EXPECT_TRUE(parsed.value().numbers.empty());
    EXPECT_TRUE(parsed.value().strings.empty());
}

TEST(ParseDescription, FullTablesReachTheLastNames) {
    CompiledDescription d;
    // 44 booleans, 39 numbers and 414 strings fill the tables, so the last slots are 43, 38 and
    // 413. One entry more in any table is an error, as RejectsMalformedInput checks.
    d.booleans.assign(44, 0);
    d.booleans.back() = 1;
    d.number(38, 7);
    d.string(413, "last");
    auto parsed = parse_description(d.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_TRUE(parsed.value().has_boolean("OTxr"));
    EXPECT_EQ(parsed.value().number("OTkn"), 7u);
    ASSERT_NE(parsed.value().string("box1"), nullptr);
    EXPECT_EQ(*parsed.value().string("box1"), "last");
}

TEST(ParseDescription, IgnoresTheExtendedSectionAndUtf8Names) {
    CompiledDescription d = colour_terminal();
    d.names = "t\xc3\xa9rm|\xe2\x82\xac";
    // The explicit length keeps the NUL in the second byte from ending the trailer early.
    d.trailer = std::string("\x01\x00\xff\xff garbage", 11);
    auto parsed = parse_description(d.bytes());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value().names, (std::vector<std::string>{"t\xc3\xa9rm", "\xe2\x82\xac"}));
    EXPECT_EQ(parsed.value().strings.size(), 2u);
}

TEST(ParseDescription, RejectsMalformedInput) {
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
    };
    // Returns a factory instead of bytes, so each case edits a fresh colour_terminal and no change
    // leaks into another case.
    auto edited = [](std::function<void(CompiledDescription&)> edit) {
        return [edit] {
            CompiledDescription d = colour_terminal();
            edit(d);
            return d.bytes();
        };
    };
    auto cut = [](std::size_t keep) {
        return [keep] { return colour_terminal().bytes().substr(0, keep); };
    };
    // The string table comes last, so full - 1 loses its final NUL. Removing the table and one
    // byte more ends the file within the last offset.
    const std::size_t full = colour_terminal().bytes().size();
    const Case cases[] = {
        {"empty input", [] { return std::string(); }},
        {"header cut short", cut(11)},
        {"unknown magic", edited([](auto& d) { d.magic = 0433; })},
        {"byte-swapped magic", edited([](auto& d) { d.magic = 0x1A01; })},
        {"names size 0", edited([](auto& d) { d.names_size = 0; })},
        {"names size -2", edited([](auto& d) { d.names_size = 0xFFFE; })},
        {"names size -1 counts as 0", edited([](auto& d) { d.names_size = 0xFFFF; })},
        {"boolean count -2", edited([](auto& d) { d.boolean_count = 0xFFFE; })},
        {"number count -3", edited([](auto& d) { d.number_count = 0xFFFD; })},
        {"string count -32768", edited([](auto& d) { d.string_count = 0x8000; })},
        {"table size -2", edited([](auto& d) { d.table_size = 0xFFFE; })},
        {"45 booleans", edited([](auto& d) { d.booleans.assign(45, 0); })},
        {"40 numbers", edited([](auto& d) { d.numbers.assign(40, 0xFFFF); })},
        {"415 strings", edited([](auto& d) { d.offsets.resize(415, 0xFFFF); })},
        {"names not UTF-8", edited([](auto& d) { d.names = "bad\xff"; })},
        {"names with a lone continuation byte", edited([](auto& d) { d.names = "\x80"; })},
        {"names not NUL-terminated", edited([](auto& d) { d.names_nul = false; d.names += 'x'; })},
        {"names longer than the file", edited([](auto& d) { d.names_size = 0x7FFF; })},
        {"missing padding byte", edited([](auto& d) { d.names = "ab"; d.booleans = {1, 0}; d.padding = false; })},
        {"string past the table", edited([](auto& d) { d.offsets[testing::kSgr0] = static_cast<std::uint16_t>(d.table.size()); })},
        {"negative string offset", edited([](auto& d) { d.offsets[testing::kSgr0] = 0x8000; })},
        {"string without NUL in the table", edited([](auto& d) { d.table.pop_back(); d.table += 'x'; })},
        {"table size hides the NUL", edited([](auto& d) { d.table_size = static_cast<std::uint16_t>(d.table.size() - 1); })},
        {"file ends inside the table", cut(full - 1)},
        {"file ends inside the offsets", cut(full - colour_terminal().table.size() - 1)},
        {"file ends inside the numbers", edited([](auto& d) { d.offsets.clear(); d.table.clear(); d.numbers.push_back(1); d.number_count = static_cast<std::uint16_t>(d.numbers.size() + 1); })},
        {"file ends inside 32-bit numbers", [] {
             CompiledDescription d;
             d.magic = 01036;
             d.number(0, 80);
             return d.bytes().substr(0, d.bytes().size() - 1);
         }},
        {"file ends inside the booleans", edited([](auto& d) { d.offsets.clear(); d.table.clear(); d.numbers.clear(); d.boolean_count = 4; })},
    };
    for (const auto& c : cases) {
        auto parsed = parse_description(c.bytes());
        EXPECT_FALSE(parsed.ok()) << c.what;
        // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().code, std::make_error_code(std::errc::illegal_byte_sequence)) << c.what;
            EXPECT_FALSE(parsed.error().message.empty()) << c.what;
        }
    }
}

TEST(ParseDescription, EveryPrefixOfAValidFileIsRejected) {
    const std::string bytes = colour_terminal().bytes();
    // The whole file has to parse first; only then do the failures below come from the missing
    // bytes.
    ASSERT_TRUE(parse_description(bytes).ok());
    for (std::size_t keep = 0; keep < bytes.size(); ++keep) {
        EXPECT_FALSE(parse_description(bytes.substr(0, keep)).ok()) << "first " << keep << " bytes";
    }
}

TEST(MsysDescription, HasTheColourCapabilities) {
    // Whole containers are compared, so adding a capability to this description means updating the
    // lists here.
    const TerminalDescription d = msys_description();
    EXPECT_EQ(d.names, std::vector<std::string>{"cygwin"});
    EXPECT_TRUE(d.booleans.empty());
    EXPECT_EQ(d.numbers, (std::map<std::string, std::uint32_t, std::less<>>{{"colors", 8}}));
    EXPECT_EQ(d.strings, (std::map<std::string, std::string, std::less<>>{
                             {"sgr0", "\x1b[0m"}, {"bold", "\x1b[1m"}, {"setaf", "\x1b[3%p1%dm"}, {"setab", "\x1b[4%p1%dm"}}));
}

}  // namespace
}  // namespace runner::terminal
