#pragma once

// What the tool's Windows implementations share: UTF-16 to UTF-8 and the
// system's description of an error code, in UTF-8.

#include <windows.h>

#include <string>
#include <string_view>

namespace vell::platform::win32 {

std::string narrow(std::wstring_view wide);

// The system's description of `code` (GetLastError's), without a final
// period or line end.
std::string describe(DWORD code);

}  // namespace vell::platform::win32
