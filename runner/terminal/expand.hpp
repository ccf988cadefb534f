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
// those given are 0; at most nine are used. Delays ("$<5>") stay in the result
// (without_delays drops them). A malformed string, a stack underflow or a
// value of the wrong type is an invalid-data error whose message says what
// went wrong.
IoResult<std::string> expand(std::string_view capability, std::span<const Parameter> parameters,
                             StaticVariables& statics);

// The same with fresh static variables, for one-off expansions.
IoResult<std::string> expand(std::string_view capability, std::span<const Parameter> parameters = {});

// The bytes a terminal is sent for an expanded string: the string without its
// delays. A delay is "$<", a number (at least one digit, at most one decimal
// point), any run of '*' and '/', then ">". It asks for time, not text, and
// no padding characters stand in for it: tput sends none on a pipe either. As
// tput reads it, a '$' that does not start "$<" takes the byte after it along
// as text, so "$$<5>" stays whole. A "$<" that starts no delay is text.
std::string without_delays(std::string_view expanded);

// What a terminal is sent for a capability: its expansion without delays.
// TerminfoBackend writes exactly these bytes.
IoResult<std::string> expand_for_terminal(std::string_view capability, std::span<const Parameter> parameters,
                                          StaticVariables& statics);

}  // namespace runner::terminal
