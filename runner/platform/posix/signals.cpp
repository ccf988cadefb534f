#include "runner/platform/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace runner::platform {
namespace {

// The signals the watcher waits for, fixed before it starts.
sigset_t g_watched;

// SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-\ at the terminal: the same
// clean-up, then its own end), less those the process was started with
// ignored: `nohup` ignores SIGHUP, a non-interactive shell ignores SIGINT for
// `cmd &`, and whoever did so meant the run to outlive them. A blocked signal
// is never ignored (sigwait would take it), so these stay unblocked and keep
// the disposition they came with, which the tool processes inherit too.
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal_number);
    }
    return set;
}

// Gives `set` its default action and unblocks it in this thread: a signal of
// it then ends the process at once.
void default_action(const sigset_t& set) {
    for (const int watched : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&set, watched) == 1) ::signal(watched, SIG_DFL);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void* watch(void*) {
    const sigset_t set = g_watched;
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    if (!detail::claim_interrupt()) {
        // The run had settled its end: the process ends as it decided, and
        // any signal from now on ends it at once.
        default_action(set);
        for (;;) ::pause();
    }
    // From here a second signal of this kind reaches this thread with its
    // default action and ends the process at once.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    default_action(just_this);

    // The run is over: what the tests still running report now (most fail as
    // their homes vanish) is noise, so both outputs go nowhere from here on,
    // once the line being written has ended and the interrupt is said.
    const int standard[] = {STDOUT_FILENO, STDERR_FILENO};
    (void)detail::end_interrupted_run(standard, detail::line_wait_limit(),
                                      std::chrono::steady_clock::time_point::max())
        .release();
    ::raise(signal_number);
    // The signal may be ignored by the process's own disposition before we
    // set it, never after; this is only reached if raising failed.
    ::_exit(128 + signal_number);
}

}  // namespace

namespace detail {

void point_at_null(std::span<const int> fds) noexcept {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    for (const int fd : fds) ::dup2(null, fd);
    ::close(null);
}

}  // namespace detail

void watch_interrupt_signals() {
    const sigset_t set = interrupt_signals();
    if (sigisemptyset(&set)) return;  // all three ignored: nothing to watch
    g_watched = set;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t watcher;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    // Without the watcher the signals would stay blocked: give them back.
    if (pthread_create(&watcher, &attr, watch, nullptr) != 0) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace runner::platform
