#pragma once

#include <memory>

#include "runner/terminal/terminal_handle.hpp"

namespace runner::terminal {

// The last fallback of the sink choice: the system's own console, writing to
// `fd`. On Windows a ConsoleBackend bound to the Windows console, which is
// always there; elsewhere nullptr, and the output stays plain. Implemented
// once per system (posix/system_console.cpp, windows/system_console.cpp),
// with stdout_is_terminal (console_sink.hpp).
std::unique_ptr<TerminalHandle> system_console_handle(int fd);

}  // namespace runner::terminal
