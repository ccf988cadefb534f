#pragma once

#include <optional>
#include <string>

namespace runner::platform {

// The value of the environment variable `name` (an ASCII name), as UTF-8
// text: on POSIX the bytes as they stand; on Windows the UTF-16 value
// converted, and nothing when it is not valid UTF-16 (a lone surrogate), so
// that callers never meet text the system would show differently. Nothing
// when the variable is unset; an empty value is a value.
std::optional<std::string> environment_variable(const std::string& name);

// What separates the directories of a list such as TERMINFO_DIRS: ":" on
// POSIX; ";" on Windows, where every absolute path has a colon after its
// drive letter.
extern const char kPathListSeparator;

}  // namespace runner::platform
