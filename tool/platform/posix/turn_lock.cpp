#include "tool/platform/turn_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/path_text.hpp"
#include "tool/text.hpp"

namespace vell::platform {
namespace {

using Clock = std::chrono::steady_clock;

extern "C" void on_turn_alarm(int) {}

// Waits for an exclusive flock on `fd` until `deadline`: the wait sleeps in
// the kernel, which wakes the waiters as soon as the holder lets go, and a
// one-shot timer interrupts it at the deadline. Returns 0 or the errno.
int lock_with_limit(int fd, Clock::time_point deadline) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return errno;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EWOULDBLOCK;
    struct sigaction on_alarm {}, previous {};
    on_alarm.sa_handler = on_turn_alarm;  // no SA_RESTART: the timer ends the wait
    sigemptyset(&on_alarm.sa_mask);
    ::sigaction(SIGALRM, &on_alarm, &previous);
    itimerval limit{};
    limit.it_value.tv_sec = static_cast<time_t>(left / 1000000);
    limit.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
    ::setitimer(ITIMER_REAL, &limit, nullptr);
    const int rc = ::flock(fd, LOCK_EX);
    const int lock_errno = errno;
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    if (rc == 0) return 0;
    return lock_errno == EINTR ? EWOULDBLOCK : lock_errno;
}

}  // namespace

std::optional<TurnLock> TurnLock::take(const std::filesystem::path& perch, Clock::time_point deadline,
                                       bool& timed_out, std::string& error) {
    timed_out = false;
    const int fd = ::open(perch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the perch " + quote_text(vell_common::path_to_utf8(perch)) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const int rc = lock_with_limit(fd, deadline);
    if (rc != 0) {
        ::close(fd);
        timed_out = rc == EWOULDBLOCK;
        error = std::string("cannot lock the perch: ") + std::strerror(rc) + " (spool " +
                quote_text(vell_common::path_to_utf8(perch / "spool.db")) + ")";
        return std::nullopt;
    }
    return TurnLock(fd);
}

TurnLock::TurnLock(TurnLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TurnLock::~TurnLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the flock
}

}  // namespace vell::platform
