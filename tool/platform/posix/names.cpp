#include "tool/platform/names.hpp"

#include "common/path_text.hpp"

namespace vell::platform {

// Every name that is not a separator, NUL, "." or ".." is an ordinary name.
std::optional<std::string> reserved_name_reason(std::string_view) { return std::nullopt; }

std::optional<std::string> entry_name_text(const std::filesystem::path& path) {
    return vell_common::path_to_utf8(path.filename());
}

}  // namespace vell::platform
