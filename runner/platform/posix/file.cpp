/*
 * Closes, writes and opens POSIX file descriptors, handing a failed write or open back as an
 * IoError made from errno.
 */
#include "runner/platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace runner::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

IoStatus write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        // A write may take only part of the buffer: if 4 of 10 bytes went out, the next turn sends
        // the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<File> File::create_truncate(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return IoError::from_errno(errno);
    return File(UniqueFd(fd));
}

}  // namespace runner::platform
