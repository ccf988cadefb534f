#pragma once

#include <windows.h>

namespace runner::platform::windows {

// The exit status of a process ended by a console interrupt on Windows.
inline constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The console control handler that watch_interrupt_signals installs: for
// Ctrl-C, Ctrl-Break and the console's closing it ends the run (see
// signals.hpp) and the process with kControlCExit; other events it leaves to
// the next handler (false). Here for the runner's own tests, which call it
// directly in a child process.
BOOL WINAPI on_console_control(DWORD event);

}  // namespace runner::platform::windows
