#include "runner/platform/console_lock.hpp"

#include <atomic>

#include "runner/platform/file.hpp"

namespace runner::platform {
namespace {

// Written and read under the console lock; atomic only so that a reader
// without it (a test) sees a whole value.
std::atomic<bool> g_line_open{false};

}  // namespace

std::recursive_timed_mutex& console_mutex() {
    static auto* mutex = new std::recursive_timed_mutex;
    return *mutex;
}

void note_stdout_written(std::string_view bytes) {
    if (!bytes.empty()) g_line_open.store(bytes.back() != '\n', std::memory_order_relaxed);
}

bool stdout_line_open() { return g_line_open.load(std::memory_order_relaxed); }

void end_open_stdout_line() {
    if (!stdout_line_open()) return;
    if (write_all(1, "\n")) g_line_open.store(false, std::memory_order_relaxed);  // standard output
}

}  // namespace runner::platform
