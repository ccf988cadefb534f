#include "runner/platform/temp_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runner::platform::native {

IoResult<std::filesystem::path> temp_directory() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return IoError{ec, ec.message()};
    return base;
}

IoResult<bool> make_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // An existing entry of any kind gives false, so a caller can try another name.
    if (errno == EEXIST) return false;
    return IoError::from_errno(errno);
}

namespace {

// Whether `fd` still is the file at `path` (a lock on a file another process
// removed, or replaced, guards nothing).
bool still_linked(int fd, const std::filesystem::path& path) noexcept {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

IoResult<LockHandle> take_new_lock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return kNoLock;
        return IoError::from_errno(errno);
    }
    // Between the creation and the lock, a cleaner of another process may
    // have taken it for abandoned and removed it: then the name is given up.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, path)) {
        ::close(fd);
        return kNoLock;
    }
    return fd;
}

LockHandle take_abandoned_lock(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return kNoLock;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, path)) {
        ::close(fd);
        return kNoLock;
    }
    return fd;
}

void drop_lock(const std::filesystem::path& path, LockHandle lock) noexcept {
    ::unlink(path.c_str());
    ::close(static_cast<int>(lock));
}

}  // namespace runner::platform::native
