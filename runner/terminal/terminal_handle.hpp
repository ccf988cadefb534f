#pragma once

#include <cstdint>
#include <string_view>

#include "runner/io_error.hpp"

namespace runner::terminal {

// A terminal that can colour its output. Implementations: TerminfoBackend
// (escape sequences from a terminal description) and ConsoleBackend (console
// text attributes, used on Windows).
class TerminalHandle {
public:
    virtual ~TerminalHandle() = default;

    virtual IoStatus write_all(std::string_view bytes) = 0;
    virtual IoStatus flush() = 0;
    // True when anything was emitted to change the colour.
    virtual IoResult<bool> set_foreground(std::uint8_t colour) = 0;
    // True when anything was emitted to reset the attributes.
    virtual IoResult<bool> reset() = 0;
};

}  // namespace runner::terminal
