#include "tool/platform/names.hpp"

#include "tool/platform/windows/name_rules.hpp"

namespace vell::platform {

std::optional<std::string> reserved_name_reason(std::string_view name) { return windows::name_reason(name); }

}  // namespace vell::platform
