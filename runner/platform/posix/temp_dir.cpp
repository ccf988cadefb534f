/*
 * Finds the system's temporary directory and makes single directories, returning system errors as
 * IoError values.
 */
#include "runner/platform/temp_dir.hpp"

#include <cerrno>
#include <sys/stat.h>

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

}  // namespace runner::platform::native
