#include "runner/platform/signals.hpp"

#include <fcntl.h>
#include <io.h>

#include <atomic>

#include "runner/platform/console_lock.hpp"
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

    const int standard[] = {1, 2};
    (void)detail::silence_console(standard, detail::line_wait_limit()).release();
    live::sweep_for_exit();
    ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
    return TRUE;
}

}  // namespace windows

namespace detail {

std::unique_lock<std::recursive_timed_mutex> silence_console(std::span<const int> fds,
                                                             std::chrono::milliseconds limit) {
    std::unique_lock lock(console_mutex(), limit);
    if (lock.owns_lock()) end_open_stdout_line();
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
