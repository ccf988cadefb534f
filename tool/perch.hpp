#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/path_text.hpp"
#include "tool/text.hpp"

namespace vell {

namespace fs = std::filesystem;

// The companion home: $ZUP_HOME, else $HOME/.zup. Empty when neither is set.
std::optional<fs::path> zup_home();

// The directory that holds one perch per agent.
inline fs::path vellery_dir(const fs::path& zup) { return zup / "vellery"; }

// An agent id names a directory directly inside vellery; anything that could
// reach outside it (empty, ".", "..", a path separator, NUL) is refused, and
// so is what this system takes for something else than a plain name (on
// Windows: a drive, a data stream, a device, a trailing dot or space).
// Returns the reason when the id is not acceptable.
std::optional<std::string> invalid_agent_id(std::string_view id);

// The perch of `agent` (an id that invalid_agent_id accepts).
inline fs::path perch_dir(const fs::path& vellery, std::string_view agent) { return vellery / vell_common::path_from_utf8(agent); }

// Finds the agent whose perch info.json holds `session_id`: through the
// session cache first (an entry is trusted only after its perch confirms it),
// else by scanning the perches. On a hit the cache is brought up to date,
// written to a temporary file and renamed over the old one.
std::optional<std::string> find_agent_for_session(const fs::path& vellery, const std::string& session_id,
                                                  std::string& error);

}  // namespace vell
