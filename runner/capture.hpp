#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runner/platform/console_lock.hpp"

namespace runner {

// The bytes a test printed while its output was captured. Shared by the
// test's worker and every thread the test starts; one lock guards it. A C++
// lock is never left held by a thread that failed (unwinding releases it), so
// the worker can always read the buffer, whatever happened on other threads.
class CaptureBuffer {
public:
    void append(std::string_view bytes);
    // A copy of everything appended so far.
    std::string contents() const;

private:
    // Recursive so that the terminate handler can read the buffer even when
    // the failing thread was inside append().
    mutable std::recursive_mutex mutex_;
    std::string bytes_;
};

using CaptureHandle = std::shared_ptr<CaptureBuffer>;

// The calling thread's output capture (null when it has none).
CaptureHandle output_capture();

// Makes `capture` the calling thread's output capture (null removes it) and
// returns the previous one.
CaptureHandle set_output_capture(CaptureHandle capture);

// The suite's print facilities: into the calling thread's capture buffer when
// it has one, else to standard output / standard error (written and flushed
// under the console lock).
void print(std::string_view text);
void eprint(std::string_view text);

// Held while writing to the console streams, so that text from different
// threads never interleaves (see platform/console_lock.hpp).
using platform::console_mutex;

// Writes `bytes` to `stream` and flushes it, holding the console lock.
void write_console(std::FILE* stream, std::string_view bytes);

// Installed around a captured run:
//  - threads started through spawn_thread begin with the capture of the
//    thread that starts them;
//  - a std::terminate handler, placed in front of the previous one, first
//    writes the terminating thread's captured bytes to standard output and
//    flushes it, holding the console lock, then calls the previous handler.
// Installing twice is harmless; remove_capture_hooks restores the handler
// that was in place before.
void install_capture_hooks();
void remove_capture_hooks();
bool capture_hooks_installed();

}  // namespace runner
