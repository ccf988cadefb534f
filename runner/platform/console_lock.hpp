#pragma once

#include <mutex>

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

}  // namespace runner::platform
