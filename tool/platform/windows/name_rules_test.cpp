// The Windows file name rules as plain text rules, on every system.

#include "tool/platform/windows/name_rules.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using vell::platform::windows::name_reason;
using vell::platform::windows::utf16_to_utf8;

TEST(WindowsNameRules, RefuseWhatWindowsReadsAsSomethingElse) {
    const std::string drive = "it names a drive on Windows";
    const std::string stream = "it names an alternate data stream on Windows";
    const std::string dropped = "it ends in a dot or a space, which Windows drops";
    const std::string device = "it is a device name on Windows";
    const std::pair<std::string, std::string> refused[] = {
        {"C:", drive},           {"z:x", drive},           {"a:b", drive},           {"ab:", stream},
        {":x", stream},          {"1:x", stream},          {"agent:x", stream},          {"con.txt:x", stream},    {"a.", dropped},
        {"a ", dropped},         {"...", dropped},         {"nul.", dropped},        {"CON", device},
        {"con", device},         {"Prn", device},          {"aux", device},          {"NUL", device},
        {"CONIN$", device},      {"conout$", device},      {"COM0", device},         {"COM1", device},
        {"com9", device},        {"LPT1", device},         {"lpt9", device},         {"COM\xC2\xB9", device},
        {"LPT\xC2\xB3", device}, {"con.txt", device},      {"AUX.tar.gz", device},   {"nul .txt", device},
        {"CON  ", dropped},
    };
    for (const auto& [name, reason] : refused) EXPECT_EQ(name_reason(name), reason) << name;
}

TEST(WindowsNameRules, TakeEveryOtherNameAsItIs) {
    for (const char* name : {"a", "agent-1", "CONSOLE", "con_txt", "xcon", "x.con", "nul_", "COM", "COM10", "LPTX",
                             "com\xC2\xB9x", "COM\xC2\xB4", "a.b", ".hidden", " a", "a b", "\xC3\xA4"})
        EXPECT_EQ(name_reason(name), std::nullopt) << name;
}

// A name as NTFS stores it: UTF-16 that nothing checks. Pairs become the
// character they stand for; a surrogate without its partner leaves the name
// without a text.
TEST(WindowsNameRules, NamesReadAsUtf8UnlessASurrogateStandsAlone) {
    const std::pair<std::u16string, std::string> text[] = {
        {u"", ""},
        {u"agent-1", "agent-1"},
        {u"\u00e4\u4e2d", "\xC3\xA4\xE4\xB8\xAD"},
        {u"\U0001F600x", "\xF0\x9F\x98\x80x"},
        {u"\uFFFD", "\xEF\xBF\xBD"},
        {std::u16string{0x07FF, 0x0800, 0xD7FF, 0xE000}, "\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
    };
    for (const auto& [name, utf8] : text) EXPECT_EQ(utf16_to_utf8(name), utf8) << utf8;
    const std::u16string no_text[] = {
        {0xD800}, {u'a', 0xD800}, {0xD800, u'a'}, {0xDC00}, {u'a', 0xDFFF, u'b'}, {0xDC00, 0xD800}, {0xD83D, 0xD83D, 0xDE00},
    };
    for (const auto& name : no_text) EXPECT_EQ(utf16_to_utf8(name), std::nullopt) << name.size() << " units";
}

// The first and last code points of each UTF-8 length, of each side of the
// surrogate range, and of the planes after it, with their UTF-16 and UTF-8
// forms as Python's codecs give them (chr(cp).encode("utf-16-le") and
// chr(cp).encode("utf-8")): each alone, then all of them in one name.
TEST(WindowsNameRules, EveryUtf8LengthEncodesUpToItsBoundaries) {
    using namespace std::string_view_literals;
    struct Row {
        char32_t code_point;
        std::u16string units;
        std::string_view utf8;
    };
    const Row rows[] = {
        {0x0000, {0x0000}, "\x00"sv},
        {0x0001, {0x0001}, "\x01"sv},
        {0x007F, {0x007F}, "\x7F"sv},
        {0x0080, {0x0080}, "\xC2\x80"sv},
        {0x00FF, {0x00FF}, "\xC3\xBF"sv},
        {0x07FF, {0x07FF}, "\xDF\xBF"sv},
        {0x0800, {0x0800}, "\xE0\xA0\x80"sv},
        {0x0FFF, {0x0FFF}, "\xE0\xBF\xBF"sv},
        {0x1000, {0x1000}, "\xE1\x80\x80"sv},
        {0xD7FF, {0xD7FF}, "\xED\x9F\xBF"sv},
        {0xE000, {0xE000}, "\xEE\x80\x80"sv},
        {0xFFFD, {0xFFFD}, "\xEF\xBF\xBD"sv},
        {0xFFFE, {0xFFFE}, "\xEF\xBF\xBE"sv},
        {0xFFFF, {0xFFFF}, "\xEF\xBF\xBF"sv},
        {0x10000, {0xD800, 0xDC00}, "\xF0\x90\x80\x80"sv},
        {0x10001, {0xD800, 0xDC01}, "\xF0\x90\x80\x81"sv},
        {0x103FF, {0xD800, 0xDFFF}, "\xF0\x90\x8F\xBF"sv},
        {0x10400, {0xD801, 0xDC00}, "\xF0\x90\x90\x80"sv},
        {0x1F600, {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"sv},
        {0xFFFFF, {0xDBBF, 0xDFFF}, "\xF3\xBF\xBF\xBF"sv},
        {0x100000, {0xDBC0, 0xDC00}, "\xF4\x80\x80\x80"sv},
        {0x10FFFF, {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"sv},
    };
    std::u16string all_units;
    std::string all_utf8;
    for (const Row& row : rows) {
        EXPECT_EQ(utf16_to_utf8(row.units), std::string(row.utf8)) << "U+" << std::hex << std::uint32_t{row.code_point};
        all_units += row.units;
        all_utf8 += row.utf8;
    }
    EXPECT_EQ(utf16_to_utf8(all_units), all_utf8);
}

// Only a high surrogate (D800 to DBFF) followed by a low one (DC00 to DFFF)
// is a pair: two of either kind in a row, or the two in the other order, are
// surrogates standing alone, wherever they are in the name.
TEST(WindowsNameRules, OnlyHighThenLowIsAPair) {
    const std::u16string no_text[] = {
        {0xDC00, 0xDC00},         {0xDFFF, 0xDC00},         {0xDC00, 0xDFFF},   {u'a', 0xDE00, 0xDE00, u'b'},
        {0xD800, 0xD800},         {0xDBFF, 0xDBFF},         {0xDFFF, 0xDBFF},   {0xDC00, 0xD800, 0xDC00},
        {0xD800, 0xDC00, 0xDC00}, {0xD800, 0xDC00, 0xD800}, {u'a', 0xDBFF},     {0xD7FF, 0xDC00},
        {0xD800, 0xE000},         {0xD800, 0xDBFF},
    };
    for (const auto& name : no_text) {
        std::string units;
        for (char16_t unit : name) units += " " + std::to_string(unit);
        EXPECT_EQ(utf16_to_utf8(name), std::nullopt) << "units" << units;
    }
}

}  // namespace
