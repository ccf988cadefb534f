#include "tool/platform/names.hpp"

namespace vell::platform {

// Every name that is not a separator, NUL, "." or ".." is an ordinary name.
std::optional<std::string> reserved_name_reason(std::string_view) { return std::nullopt; }

}  // namespace vell::platform
