#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vell_common {

// A path as UTF-8 text, and the path that UTF-8 text names: the form paths
// take in messages, in the environment given to a child and for SQLite. On
// POSIX the bytes as they stand; on Windows converted from and to UTF-16
// (path::string() would give the ANSI code page there).
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vell_common
