#include "runner/terminal/description_lookup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runner/platform/file.hpp"

namespace runner::terminal {
namespace {

constexpr std::size_t kMaxDescriptionBytes = 128 * 1024;

}  // namespace

namespace detail {

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace detail

std::optional<std::string> home_directory(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

IoResult<TerminalDescription> read_description_file(const std::string& path) {
    // Non-blocking, so that a FIFO in the way cannot stall the open.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return IoError::from_errno(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return IoError::from_errno(errno);
    if (!S_ISREG(info.st_mode)) return IoError::invalid_data("terminal description is not a regular file: " + path);
    // Sized from the file (one byte more, to see its end in the first read)
    // and grown up to the limit only if the file grew: a description is a
    // few KiB, and every run of a suite reads one.
    const auto file_size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    std::string bytes(std::min(file_size + 1, kMaxDescriptionBytes), '\0');
    std::size_t filled = 0;
    while (filled < kMaxDescriptionBytes) {
        if (filled == bytes.size()) bytes.resize(std::min(2 * bytes.size(), kMaxDescriptionBytes));
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::from_errno(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return parse_description(bytes);
}

}  // namespace runner::terminal
