/*
 * Does the file work on raw descriptors, so that open flags decide what may block, follow a link
 * or overwrite. Reads are bounded, new files are created exclusively, and a rename puts a finished
 * file in place of an old one.
 */
#include "tool/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vell::platform {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> data;
    struct stat st {};
    // fstat asks about the descriptor, so the check holds for the very file that is read, even if
    // the path changes meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
        // An empty file thus gives an empty string, not nullopt.
        data.emplace();
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The file may grow after fstat, so the limit is checked again per chunk. With the
            // default of 1048576 bytes, a file of exactly that size passes and one byte more
            // discards everything.
            if (n < 0 || data->size() + static_cast<std::size_t>(n) > limit) {
                data.reset();
                break;
            }
            if (n == 0) break;
            data->append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return data;
}

bool touch(const std::filesystem::path& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A marker that is there but cannot be opened for writing (read-only,
        // a FIFO without a reader) is there all the same; a link is not.
        const int open_errno = errno;
        struct stat st {};
        // lstat looks at the entry itself, so a link that O_NOFOLLOW refused is not mistaken for
        // its target.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return true;
        if (error != nullptr) *error = std::strerror(open_errno);
        return false;
    }
    if (::close(fd) == 0) return true;
    if (error != nullptr) *error = std::strerror(errno);
    return false;
}

bool write_new_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A write may be partial: after 4 of 10 bytes, the loop goes on with the other 6.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace vell::platform
