#pragma once

#include <string>
#include <string_view>

namespace vell {

// An id or path for a message: in double quotes with JSON escapes, so that
// control characters and invalid UTF-8 never reach the terminal raw.
std::string quote_text(std::string_view text);

}  // namespace vell
