#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/io_error.hpp"
#include "runner/terminal/description.hpp"

namespace runner::terminal {

// Reads one environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup process_environment();

// The user's home directory: HOME when set and not empty, else the user
// database entry of the current user (on Windows: USERPROFILE when set and
// not empty); nullopt when neither is known.
std::optional<std::string> home_directory(const EnvLookup& env);

// The directories searched for compiled descriptions, in order: TERMINFO
// when set; then the parts of TERMINFO_DIRS split at ':' (an empty part is
// /usr/share/terminfo) when that is set, else <home>/.terminfo (when a home
// is known), /etc/terminfo, /lib/terminfo, /usr/share/terminfo and
// /boot/system/data/terminfo.
std::vector<std::string> description_directories(const EnvLookup& env, const std::optional<std::string>& home);

// The first existing <dir>/<first character>/<name> or
// <dir>/<hex code point of the first character>/<name> over the directories
// that exist, in order; nullopt when the name is empty or nothing exists.
std::optional<std::string> find_description_file(std::string_view name, const std::vector<std::string>& directories);

// Reads and parses the file (at most the first 128 KiB are read, enough for
// any description; only regular files are read).
IoResult<TerminalDescription> read_description_file(const std::string& path);

namespace detail {
// Whether something exists at the path; whether a directory does (following
// links). Implemented once per system, with home_directory and
// read_description_file (posix/description_files.cpp,
// windows/description_files.cpp).
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
}  // namespace detail

// Finds and parses the description of the terminal named by TERM. Fails when
// TERM is unset, nothing is found or the file is unreadable or malformed.
IoResult<TerminalDescription> load_description_from_term(const EnvLookup& env);

}  // namespace runner::terminal
