#pragma once

#include <filesystem>
#include <string_view>

namespace vell_testing {

// The text without Unicode White_Space at either end (a view into `text`);
// never fails.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether `needle` occurs in `text`, byte for byte.
inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// Whether the file system reports metadata for `path`, links followed; any
// error counts as absent, so it never fails.
bool path_exists(const std::filesystem::path& path);

}  // namespace vell_testing
