/*
 * Quotes text by serializing it as a JSON string.
 */
#include "tool/text.hpp"

#include <nlohmann/json.hpp>

namespace vell {

std::string quote_text(std::string_view text) {
    // Invalid UTF-8 becomes U+FFFD here; dump's default handler would throw instead.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vell
