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

// Straight to the system's handle: the C library's _write reports a pipe
// whose reader has gone as EINVAL, where POSIX says EPIPE.
IoStatus write_all(int fd, std::string_view bytes) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return IoError::from_errno(EBADF);
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return IoError::from_errno(EPIPE);
            return win32::error_from(error);
        }
        if (written == 0) return IoError::from_errno(EIO);
        bytes.remove_prefix(written);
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
