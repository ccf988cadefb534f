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
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        return rc == 0 ? 0 : errno;
    };
    calls.let_go = [fd] { ::close(fd); };  // closing drops the flock
    long code = 0;
    const LockOutcome outcome = take_with_deadline(calls, deadline, code);
    if (outcome == LockOutcome::taken) return TurnLock(fd);
    timed_out = outcome == LockOutcome::timed_out;
    if (!timed_out) ::close(fd);  // a wait that ran out closes it itself
    error = std::string("cannot lock the perch: ") +
            (timed_out  ? std::strerror(EWOULDBLOCK)
             : code < 0 ? "no thread to wait on"
                        : std::strerror(static_cast<int>(code))) +
            " (spool " + quote_text(vell_common::path_to_utf8(perch / "spool.db")) + ")";
    return std::nullopt;
}

TurnLock::TurnLock(TurnLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TurnLock::~TurnLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the flock
}

}  // namespace vell::platform
