#pragma once

// The rules Windows applies to one file name, kept free of system calls so
// that they build, and are tested, on every system.

#include <optional>
#include <string>
#include <string_view>

namespace vell::platform::windows {

// Why Windows would take `name` for something else than an entry of that
// name in its directory, or nullopt:
// - a colon: after one letter a drive ("C:", "a:b": b on drive A, which is
//   what std::filesystem::path makes of it too), elsewhere an alternate
//   data stream of the file before it ("agent:x");
// - a trailing dot or space, which Windows drops ("a." is "a");
// - a device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and
//   LPT0 to LPT9, also with a superscript 1, 2 or 3), in any case, also
//   with spaces after it or an extension ("con.txt", "Nul .tar.gz").
std::optional<std::string> name_reason(std::string_view name);

// A name as Windows stores it (UTF-16, unchecked) as UTF-8 text; nullopt when
// it holds a surrogate without its pair.
std::optional<std::string> utf16_to_utf8(std::u16string_view name);

}  // namespace vell::platform::windows
