#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace hook_chain {

namespace fs = std::filesystem;

// Owner of one test's temporary home. Move-only; destroying it removes the
// whole tree, whatever the tool left in it, and ignores removal errors.
class FixtureHome {
public:
    explicit FixtureHome(fs::path root) : root_(std::move(root)) {}
    FixtureHome(FixtureHome&& other) noexcept : root_(std::exchange(other.root_, {})) {}
    FixtureHome& operator=(FixtureHome&&) = delete;
    FixtureHome(const FixtureHome&) = delete;
    FixtureHome& operator=(const FixtureHome&) = delete;
    ~FixtureHome();

    // The absolute home root.
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

// Builds a new home below the system's temporary directory with the agent
// host's settings and the companion home. Setup failures end the test.
FixtureHome create_fixture_home();

// Adds the perch of `agent_id` (inbox, info.json, ready) and returns its path.
fs::path create_perch(const fs::path& home, std::string_view agent_id, std::string_view session_id);

// Compact JSON text: members in insertion order, no whitespace, no newline.
std::string compact_json(const nlohmann::ordered_json& value);

// The exact content of .claude/settings.json for a tool at `forward_path`.
std::string host_settings_text(std::string_view forward_path);

// Writes `content` to `path`, creating or truncating it; a failure ends the test.
void write_file_or_fail(const fs::path& path, std::string_view content, std::string_view step);

}  // namespace hook_chain
