#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

namespace fs = std::filesystem;

// The companion home: $ZUP_HOME, else $HOME/.zup. Empty when neither is set.
std::optional<fs::path> zup_home();

// The directory that holds one perch per agent.
inline fs::path vellery_dir(const fs::path& zup) { return zup / "vellery"; }

// An agent id names a directory directly inside vellery; anything that could
// reach outside it (empty, ".", "..", a path separator, NUL) is refused.
// Returns the reason when the id is not acceptable.
std::optional<std::string> invalid_agent_id(std::string_view id);

// An id or path for a message: in double quotes with JSON escapes, so that
// control characters and invalid UTF-8 never reach the terminal raw.
std::string quote_text(std::string_view text);

// Reads a whole regular file; nullopt when it is not one (a FIFO or device is
// never opened for long: the open does not block), cannot be read, or
// exceeds `limit` bytes.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit = 1 << 20);

// Creates an empty marker file unless an entry of that name is there already
// (anything but a symbolic link counts), without blocking on a FIFO and
// without following a link. Returns false with errno set on error.
bool touch(const fs::path& path);

// Finds the agent whose perch info.json holds `session_id`: through the
// session cache first (an entry is trusted only after its perch confirms it),
// else by scanning the perches. On a hit the cache is brought up to date,
// written to a temporary file and renamed over the old one.
std::optional<std::string> find_agent_for_session(const fs::path& vellery, const std::string& session_id,
                                                  std::string& error);

}  // namespace vell
