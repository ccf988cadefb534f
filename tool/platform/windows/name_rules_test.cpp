// The Windows file name rules as plain text rules, on every system.

#include "tool/platform/windows/name_rules.hpp"

#include <gtest/gtest.h>

namespace {

using vell::platform::windows::name_reason;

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

}  // namespace
