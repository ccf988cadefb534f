#pragma once

#include <string>
#include <string_view>

#include "runner/cli/options.hpp"

namespace runner::cli {

// The whole help text for a program path as the process received it ("..."
// when it received none).
std::string help_text(std::string_view program);

// One option's block: its head padded to 24 columns (or on a line of its
// own when longer), then its description wrapped at 54 columns, continuation
// rows indented by 24 spaces. No trailing line break.
std::string option_block(const OptionDef& def);

// The description's words joined into rows of at most `width` characters;
// each line of the description starts a new row, empty lines vanish.
std::string wrap_description(std::string_view description, std::size_t width, std::string_view row_separator);

}  // namespace runner::cli
