#pragma once

#include <string_view>

namespace runner::terminal {

// Whether a pipe's name, as the system gives it (GetFileInformationByHandleEx
// with FileNameInfo), marks the pseudo-terminal of an msys or cygwin
// terminal: "\msys-" or "\cygwin-", a hexadecimal id, "-pty", the terminal's
// number, then "-from-master" or "-to-master"; for example
// "\msys-1888ae32e00d56aa-pty0-to-master". Plain text, so that it builds and
// is tested on every system.
bool is_msys_or_cygwin_pty_name(std::wstring_view name);

}  // namespace runner::terminal
