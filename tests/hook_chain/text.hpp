#pragma once

#include <filesystem>
#include <string_view>

namespace hook_chain {

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// Whether the file system reports metadata for `path`, links followed; any
// error counts as absent.
bool path_exists(const std::filesystem::path& path);

}  // namespace hook_chain
