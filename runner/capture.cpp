/*
 * Sends printed text either to a buffer attached to the calling thread or to the console streams.
 * Each thread has its own slot holding a shared handle; set_output_capture swaps it, and print and
 * eprint consult it on each call. The terminate handler reads the same slot, so text still held in
 * a buffer is shown before the process dies.
 */
#include "runner/capture.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "runner/platform/thread_storage.hpp"

namespace runner {
namespace {

// The one piece of per-thread capture state (see platform/thread_storage.hpp);
// null until the thread's capture is first set.
thread_local CaptureHandle* t_capture = nullptr;

// The calling thread's capture, or null.
const CaptureBuffer* current_capture() { return t_capture != nullptr ? t_capture->get() : nullptr; }

std::atomic<bool> g_hooks_installed{false};
// The handler that was in place when the hooks were installed.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

[[noreturn]] void terminate_with_captured_output() {
    std::recursive_timed_mutex& console = console_mutex();
    // The mutex is recursive, so a thread that terminates while already holding the console lock
    // does not block on itself here.
    console.lock();  // held until the process ends
    if (const CaptureBuffer* capture = current_capture()) {
        const std::string bytes = capture->contents();
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    std::fflush(stdout);
    if (std::terminate_handler previous = g_previous_terminate.load()) previous();
    // Reached when no previous handler is stored or when it returns, since a terminate handler
    // must not return.
    std::abort();
}

}  // namespace

void CaptureBuffer::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
}

std::string CaptureBuffer::contents() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

CaptureHandle output_capture() { return t_capture != nullptr ? *t_capture : nullptr; }

CaptureHandle set_output_capture(CaptureHandle capture) {
    // Clearing a capture that was never set leaves the thread without a slot.
    if (t_capture == nullptr && !capture) return nullptr;
    CaptureHandle& slot = platform::per_thread(t_capture);
    CaptureHandle previous = std::move(slot);
    slot = std::move(capture);
    return previous;
}

void write_console(std::FILE* stream, std::string_view bytes) {
    std::lock_guard lock(console_mutex());
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
    if (stream == stdout) platform::note_stdout_written(bytes);
}

void print(std::string_view text) {
    // Both checks are needed: the slot stays in place after its capture is removed, and then holds
    // a null handle.
    if (t_capture != nullptr && *t_capture) {
        (*t_capture)->append(text);
    } else {
        write_console(stdout, text);
    }
}

void eprint(std::string_view text) {
    if (t_capture != nullptr && *t_capture) {
        (*t_capture)->append(text);
    } else {
        write_console(stderr, text);
    }
}

void install_capture_hooks() {
    // A second install would save this file's own handler as the previous one, and terminating
    // would then call it endlessly.
    if (g_hooks_installed.exchange(true)) return;
    g_previous_terminate.store(std::set_terminate(&terminate_with_captured_output));
}

void remove_capture_hooks() {
    if (!g_hooks_installed.exchange(false)) return;
    std::set_terminate(g_previous_terminate.exchange(nullptr));
}

bool capture_hooks_installed() { return g_hooks_installed.load(); }

}  // namespace runner
