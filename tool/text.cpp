#include "tool/text.hpp"

#include <nlohmann/json.hpp>

namespace vell {

std::string quote_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// char8_t is the standard's way to ask for UTF-8 on every system: libstdc++
// keeps POSIX bytes as they are and converts on Windows.
std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vell
