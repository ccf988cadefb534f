/*
 * Takes the turn as an exclusive flock on the perch directory. The descriptor is wrapped in calls
 * that take_with_deadline drives, and the LockHandle that comes back lives in the TurnLock, whose
 * end closes it.
 */
#include "tool/platform/turn_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/path_text.hpp"
#include "tool/platform/lock_wait.hpp"
#include "tool/text.hpp"

namespace vell::platform {

std::optional<TurnLock> TurnLock::take(const std::filesystem::path& perch,
                                       std::chrono::steady_clock::time_point deadline, bool& timed_out,
                                       std::string& error) {
    timed_out = false;
    // Each call opens the directory anew, and flock belongs to the open file description, so two
    // turns within one process exclude each other too.
    const int fd = ::open(perch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the perch " + quote_text(vell_common::path_to_utf8(perch)) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    LockCalls calls;
    calls.try_now = [fd]() -> long { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
    calls.busy = EWOULDBLOCK;
    calls.wait = [fd]() -> long {
        int rc;
        // A signal handler may interrupt the sleep without the lock being taken; the deadline is
        // kept by the other thread.
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        return rc == 0 ? 0 : errno;
    };
    calls.let_go = [fd] { ::close(fd); };  // closing drops the flock
    LockRefusal refusal;
    auto held = take_with_deadline(LockHandle(std::move(calls)), deadline, refusal);
    if (held) return TurnLock(std::move(*held));
    timed_out = refusal.timed_out;
    // A timeout is tested first because `refusal.error` is then 0. `error` is filled in this case
    // as well.
    error = std::string("cannot lock the perch: ") +
            (timed_out           ? std::strerror(EWOULDBLOCK)
             : refusal.error < 0 ? "no thread to wait on"
                                 : std::strerror(static_cast<int>(refusal.error))) +
            " (spool " + quote_text(vell_common::path_to_utf8(perch / "spool.db")) + ")";
    return std::nullopt;
}

}  // namespace vell::platform
