#pragma once

// What the system forbids in the name of a directory entry beyond what every
// system forbids (separators, NUL, "." and ".."): on Windows drives, data
// streams, device names and trailing dots and spaces; nothing on POSIX.

#include <optional>
#include <string>
#include <string_view>

namespace vell::platform {

// Why this system would not take `name` as the name of one entry of its own,
// or nullopt.
std::optional<std::string> reserved_name_reason(std::string_view name);

}  // namespace vell::platform
