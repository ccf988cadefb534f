// The Windows file name rules as plain text rules, on every system.

#include "tool/platform/windows/name_rules.hpp"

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

}  // namespace
