#pragma once

#include <mutex>
#include <string_view>

namespace runner::platform {

// Held while anything is written to the console streams: report lines, text
// printed without capture, the captured output a dying test dumps. Whoever
// holds it writes whole lines; the interrupt watcher takes it before it points
// the streams elsewhere, so a line being written when a signal arrives is
// finished first. Recursive, so that a writer may hold it across a line and
// still call primitives that take it per piece; timed, so that the watcher's
// wait can be bounded. Never destroyed: threads left running at exit may still
// reach it.
std::recursive_timed_mutex& console_mutex();

// Whether standard output's current line is open: the console reports leave
// one open on purpose (a terse line of marks, the head "test NAME ... " of a
// serial pretty line), and text printed without capture may too. Whoever
// writes to standard output notes what it wrote, holding the console lock.
void note_stdout_written(std::string_view bytes);
bool stdout_line_open();

// Holding the console lock: ends an open line with the line feed it lacks,
// and writes nothing otherwise. The interrupt watcher's last word before it
// sends the console streams nowhere, so that a shell's prompt starts a line
// of its own.
void end_open_stdout_line();

}  // namespace runner::platform
