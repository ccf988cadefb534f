/*
 * Checks is_msys_or_cygwin_pty_name against a table of pipe names, both genuine pseudo-terminal
 * names and near misses.
 */
#include "runner/terminal/pty_pipe_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runner::terminal {
namespace {

struct Name {
    const wchar_t* name;
    bool pty;
};

TEST(MsysOrCygwinPtyName, TellsTheirPseudoTerminalsFromOtherPipes) {
    // Most rejected rows spoil one part of a genuine name: a suffix after the direction, an
    // unknown direction, a missing or non-digit number, an empty or non-hexadecimal id, or a
    // missing leading backslash. The match must cover the whole name.
    const Name table[] = {
        {L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
        {L"\\msys-1888ae32e00d56aa-pty0-from-master", true},
        {L"\\cygwin-e022582115c10879-pty12-from-master", true},
        {L"\\cygwin-E022582115C10879-pty3-to-master", true},
        {L"\\msys-1888ae32e00d56aa-pty0-to-master-nat", false},
        {L"\\msys-1888ae32e00d56aa-pty0-echoloop", false},
        {L"\\msys-1888ae32e00d56aa-ptyX-to-master", false},
        {L"\\msys-1888ae32e00d56aa-pty-to-master", false},
        {L"\\msys--pty0-to-master", false},
        {L"\\msys-xyz-pty0-to-master", false},
        {L"msys-1888ae32e00d56aa-pty0-to-master", false},
        {L"\\Device\\NamedPipe\\msys-1888ae32e00d56aa-pty0-to-master", false},
        {L"\\mingw-1888ae32e00d56aa-pty0-to-master", false},
        {L"\\msys-1888ae32e00d56aa-pty0-to-maste", false},
        {L"\\Win32Pipes.00001234.00000002", false},
        {L"", false},
    };
    for (const auto& row : table) {
        // A wide string does not print as text on a narrow stream, so the failure message gives
        // the name's length to help find the row.
        EXPECT_EQ(is_msys_or_cygwin_pty_name(row.name), row.pty) << std::wstring(row.name).size();
    }
}

}  // namespace
}  // namespace runner::terminal
