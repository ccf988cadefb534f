#include "runner/platform/file.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "runner/platform/windows/win32.hpp"

namespace runner::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = fd;
}

IoStatus write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const int n = ::_write(fd, bytes.data(), chunk);
        if (n < 0) return IoError::from_errno(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<File> File::create_truncate(const std::string& path) {
    // Binary, so that the log holds the same bytes as on POSIX; not inherited
    // by the tools the run starts.
    const int fd = ::_wopen(win32::path_from_utf8(path).c_str(),
                            _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return IoError::from_errno(errno);
    return File(UniqueFd(fd));
}

}  // namespace runner::platform
