/*
 * Both answers come from the name rules; only the path's last component is looked at.
 */
#include "tool/platform/names.hpp"

#include "tool/platform/windows/name_rules.hpp"

namespace vell::platform {

std::optional<std::string> reserved_name_reason(std::string_view name) { return windows::name_reason(name); }

std::optional<std::string> entry_name_text(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    const std::wstring& units = name.native();
    // wchar_t is 16 bits on Windows, so the units are viewed in place, without a copy.
    return windows::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

}  // namespace vell::platform
