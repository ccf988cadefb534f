#pragma once

// What the system forbids in the name of a directory entry beyond what every
// system forbids (separators, NUL, "." and ".."): on Windows drives, data
// streams, device names and trailing dots and spaces; nothing on POSIX. And
// the name of an entry as text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell::platform {

// Why this system would not take `name` as the name of one entry of its own,
// or nullopt.
std::optional<std::string> reserved_name_reason(std::string_view name);

// The name of a directory entry (the last part of `path`) as UTF-8 text;
// nullopt when it is no text, so that nothing can address it by name
// (Windows: UTF-16 with a lone surrogate, which NTFS allows). POSIX: the
// bytes as they stand.
std::optional<std::string> entry_name_text(const std::filesystem::path& path);

}  // namespace vell::platform
