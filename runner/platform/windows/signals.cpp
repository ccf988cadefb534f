#include "runner/platform/signals.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>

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
    // The run had settled its end: the process ends as it decided.
    if (!detail::claim_interrupt()) return TRUE;

    // The system ends the process a few seconds after a close: all of the
    // work below then fits within kCloseBudget, the line wait a sixth of it.
    const auto started = std::chrono::steady_clock::now();
    const bool closing = event == CTRL_CLOSE_EVENT;
    const auto line_wait = closing ? std::min(detail::line_wait_limit(), kCloseBudget / 6) : detail::line_wait_limit();
    const int standard[] = {1, 2};
    (void)detail::end_interrupted_run(standard, line_wait,
                                      closing ? started + kCloseBudget : std::chrono::steady_clock::time_point::max())
        .release();
    ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
    return TRUE;
}

}  // namespace windows

namespace detail {

void point_at_null(std::span<const int> fds) noexcept {
    const int null = ::_open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (null < 0) return;
    for (const int fd : fds) ::_dup2(null, fd);
    ::_close(null);
}

}  // namespace detail

void watch_interrupt_signals() { ::SetConsoleCtrlHandler(&windows::on_console_control, TRUE); }

}  // namespace runner::platform
