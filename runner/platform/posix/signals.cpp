#include "runner/platform/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "runner/platform/console_lock.hpp"
#include "runner/platform/live_resources.hpp"

namespace runner::platform {
namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void* watch(void*) {
    const sigset_t set = interrupt_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    // From here a second signal of this kind reaches this thread with its
    // default action and ends the process at once.
    ::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);

    // The run is over: what the tests still running report now (most fail as
    // their homes vanish) is noise, so both outputs go nowhere from here on,
    // once the line being written has ended.
    const int standard[] = {STDOUT_FILENO, STDERR_FILENO};
    (void)detail::silence_console(standard, kLineWaitLimit).release();

    live::sweep_for_exit();
    ::raise(signal_number);
    // The signal may be ignored by the process's own disposition before we
    // set it, never after; this is only reached if raising failed.
    ::_exit(128 + signal_number);
}

}  // namespace

namespace detail {

std::unique_lock<std::recursive_timed_mutex> silence_console(std::span<const int> fds,
                                                             std::chrono::milliseconds limit) {
    std::unique_lock lock(console_mutex(), limit);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        for (const int fd : fds) ::dup2(null, fd);
        ::close(null);
    }
    return lock;
}

}  // namespace detail

void watch_interrupt_signals() {
    const sigset_t set = interrupt_signals();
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
