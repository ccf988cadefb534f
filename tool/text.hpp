#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vell {

// An id or path for a message: in double quotes with JSON escapes, so that
// control characters and invalid UTF-8 never reach the terminal raw.
std::string quote_text(std::string_view text);

// A path as UTF-8 text (POSIX: its bytes unchanged; Windows: converted from
// UTF-16), for messages, JSON and SQLite's file names.
std::string path_text(const std::filesystem::path& path);

// The path that UTF-8 text names (POSIX: the bytes unchanged).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace vell
