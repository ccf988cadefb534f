#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/io_error.hpp"

namespace runner::terminal {

// One terminal's capabilities, keyed by their short names ("colors",
// "setaf", "sgr0"). Only capabilities that are present are stored.
struct TerminalDescription {
    std::vector<std::string> names;                          // e.g. {"xterm", "xterm terminal emulator"}
    std::set<std::string, std::less<>> booleans;             // the booleans that are set
    std::map<std::string, std::uint32_t, std::less<>> numbers;
    std::map<std::string, std::string, std::less<>> strings;  // raw, unexpanded values

    bool has_boolean(std::string_view name) const { return booleans.find(name) != booleans.end(); }
    std::optional<std::uint32_t> number(std::string_view name) const;
    // The string's bytes, or nullptr when the description does not have it.
    const std::string* string(std::string_view name) const;
};

// Reads a description in the compiled terminfo format (little-endian, magic
// 0432 with 16-bit numbers or 01036 with 32-bit numbers). Anything malformed
// or truncated is an invalid-data error; the extended section after the
// string table is ignored. Numbers are the stored bit patterns: only the
// all-ones value of the width means absent.
IoResult<TerminalDescription> parse_description(std::string_view bytes);

// The description used for mintty when no compiled one can be had: names
// "cygwin", colors 8, and sgr0, bold, setaf and setab as ANSI sequences.
TerminalDescription msys_description();

}  // namespace runner::terminal
