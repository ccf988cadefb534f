/*
 * Gives POSIX systems no console fallback, and asks isatty whether standard output is a terminal.
 */
#include "runner/terminal/system_console.hpp"

#include <unistd.h>

#include "runner/terminal/console_sink.hpp"

namespace runner::terminal {

std::unique_ptr<TerminalHandle> system_console_handle(int) { return nullptr; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace runner::terminal
