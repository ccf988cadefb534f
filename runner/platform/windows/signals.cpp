#include "runner/platform/signals.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "runner/platform/console_lock.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/windows/console_control.hpp"

namespace runner::platform {
namespace windows {

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

// The system runs the handler on a thread of its own, so it may block: the
// same steps as the POSIX watcher thread.
BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    // A second interrupt ends the process at once.
    if (g_interrupted.exchange(true)) ::TerminateProcess(::GetCurrentProcess(), kControlCExit);

    // The system ends the process a few seconds after a close: all of the
    // work below then fits within kCloseBudget, the line wait a sixth of it.
    const auto started = std::chrono::steady_clock::now();
    const bool closing = event == CTRL_CLOSE_EVENT;
    const auto line_wait = closing ? std::min(detail::line_wait_limit(), kCloseBudget / 6) : detail::line_wait_limit();
    const int standard[] = {1, 2};
    (void)detail::silence_console(standard, line_wait).release();
    live::sweep_for_exit(closing ? started + kCloseBudget : std::chrono::steady_clock::time_point::max());
    ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
    return TRUE;
}

}  // namespace windows

namespace detail {

std::unique_lock<std::recursive_timed_mutex> silence_console(std::span<const int> fds,
                                                             std::chrono::milliseconds limit) {
    std::unique_lock lock(console_mutex(), limit);
    if (lock.owns_lock()) {
        end_open_stdout_line();
        (void)write_all(2, interrupted_line());  // standard error: the note of standard output's line stays
    }
    const int null = ::_open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (null >= 0) {
        for (const int fd : fds) ::_dup2(null, fd);
        ::_close(null);
    }
    return lock;
}

}  // namespace detail

void watch_interrupt_signals() { ::SetConsoleCtrlHandler(&windows::on_console_control, TRUE); }

}  // namespace runner::platform
