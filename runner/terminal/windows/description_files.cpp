/*
 * Answers the filesystem side of a terminal description lookup on Windows. Paths come in as UTF-8
 * and are converted before each filesystem call; the two existence checks turn a filesystem error
 * into false, while the file read passes it on as an IoError. What is read goes straight to
 * parse_description.
 */
#include "runner/terminal/description_lookup.hpp"

#include <filesystem>
#include <fstream>

#include "runner/platform/windows/win32.hpp"

namespace runner::terminal {
namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;

constexpr std::size_t kMaxDescriptionBytes = 128 * 1024;

}  // namespace

namespace detail {

bool path_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(win32::path_from_utf8(path), ec);
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(win32::path_from_utf8(path), ec);
}

}  // namespace detail

// Windows has no user database to ask: its own variable for the home is
// USERPROFILE.
std::optional<std::string> home_directory(const EnvLookup& env) {
    // An empty HOME counts as unset, so USERPROFILE still gets its turn.
    if (auto home = env("HOME"); home && !home->empty()) return home;
    if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return profile;
    return std::nullopt;
}

IoResult<TerminalDescription> read_description_file(const std::string& path) {
    const fs::path file = win32::path_from_utf8(path);
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec) return IoError{ec, ec.message()};
    if (!fs::is_regular_file(status)) return IoError::invalid_data("terminal description is not a regular file: " + path);
    std::ifstream in(file, std::ios::binary);
    if (!in) return IoError::from_errno(errno);
    std::string bytes(kMaxDescriptionBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // gcount is what the read delivered, so a 2000-byte file leaves 2000 bytes and none of the
    // zero filler reaches the parser.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return parse_description(bytes);
}

}  // namespace runner::terminal
