#pragma once

#include <span>
#include <string_view>

namespace runner::terminal {

// The standard capability names of terminfo, in the order in which a compiled
// description stores them: 44 booleans, 39 numbers and 414 strings. The
// entries are the short names ("colors", "setaf", "sgr0"); the obsolete
// termcap capabilities at the end of each table carry their "OT" names.
std::span<const std::string_view> boolean_capability_names();
std::span<const std::string_view> number_capability_names();
std::span<const std::string_view> string_capability_names();

}  // namespace runner::terminal
