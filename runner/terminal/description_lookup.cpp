#include "runner/terminal/description_lookup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/platform/file.hpp"

namespace runner::terminal {
namespace {

constexpr const char* kDefaultDirectory = "/usr/share/terminfo";
constexpr std::size_t kMaxDescriptionBytes = 128 * 1024;

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first character of a name as its bytes and its code point. A name that
// does not start with well-formed UTF-8 counts its first byte as the character.
std::pair<std::string, std::uint32_t> first_character(std::string_view name) {
    const auto lead = static_cast<unsigned char>(name[0]);
    std::size_t length = 1;
    std::uint32_t code = lead;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1Fu; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0Fu; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07u; }
    if (length > 1) {
        bool ok = name.size() >= length;
        for (std::size_t i = 1; ok && i < length; ++i) {
            const auto next = static_cast<unsigned char>(name[i]);
            ok = (next & 0xC0u) == 0x80u;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        const bool valid = ok && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
                           !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
        if (!valid) return {std::string(1, name[0]), lead};
    }
    return {std::string(name.substr(0, length)), code};
}

std::string lower_hex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

}  // namespace

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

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

std::vector<std::string> description_directories(const EnvLookup& env, const std::optional<std::string>& home) {
    std::vector<std::string> directories;
    if (auto terminfo = env("TERMINFO")) directories.push_back(*terminfo);
    if (auto dirs = env("TERMINFO_DIRS")) {
        std::string_view rest = *dirs;
        while (true) {
            const auto colon = rest.find(':');
            std::string_view part = rest.substr(0, colon);
            directories.emplace_back(part.empty() ? std::string_view(kDefaultDirectory) : part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    } else {
        if (home) directories.push_back(*home + "/.terminfo");
        for (const char* dir : {"/etc/terminfo", "/lib/terminfo", kDefaultDirectory, "/boot/system/data/terminfo"}) {
            directories.emplace_back(dir);
        }
    }
    return directories;
}

std::optional<std::string> find_description_file(std::string_view name, const std::vector<std::string>& directories) {
    if (name.empty()) return std::nullopt;
    const auto [first, code_point] = first_character(name);
    for (const auto& dir : directories) {
        if (!is_directory(dir)) continue;
        for (const std::string& sub : {first, lower_hex(code_point)}) {
            std::string path = dir + "/" + sub + "/" + std::string(name);
            if (path_exists(path)) return path;
        }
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

IoResult<TerminalDescription> load_description_from_term(const EnvLookup& env) {
    auto term = env("TERM");
    if (!term) return IoError::invalid_data("TERM is not set");
    auto path = find_description_file(*term, description_directories(env, home_directory(env)));
    if (!path) return IoError::invalid_data("no terminal description for " + *term);
    return read_description_file(*path);
}

}  // namespace runner::terminal
