#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runner/io_error.hpp"

namespace runner::terminal {

// A parameter or stack value of a parameterised string: a 32-bit integer
// (arithmetic wraps around) or a string.
using Parameter = std::variant<std::int32_t, std::string>;

// The static variables %PA..%PZ / %gA..%gZ, which keep their values from one
// expansion to the next; the owner of a terminal keeps one set. They start as 0.
struct StaticVariables {
    std::array<Parameter, 26> values{};
};

// Expands a parameterised capability string of terminfo: %% %c %s, the
// printf-style %[[:]flags][width[.precision]][doxXs], %p1..%p9, %P and %g
// variables, %'c' and %{nn} constants, %l, the arithmetic, bit, comparison and
// logical operators, %i and the %? %t %e %; conditionals. Parameters beyond
// those given are 0; at most nine are used. Padding ("$<5>") is ordinary text.
// A malformed string, a stack underflow or a value of the wrong type is an
// invalid-data error whose message says what went wrong.
IoResult<std::string> expand(std::string_view capability, std::span<const Parameter> parameters,
                             StaticVariables& statics);

// The same with fresh static variables, for one-off expansions.
IoResult<std::string> expand(std::string_view capability, std::span<const Parameter> parameters = {});

}  // namespace runner::terminal
