#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vell_testing {

namespace fs = std::filesystem;

class RunLog;

// Owner of one test's temporary home. Move-only; destroying it removes the
// whole tree, whatever the tool left in it, and ignores removal errors.
//
// It also owns the run log of the home (run_log.hpp), to which every run of
// the tool against the home adds. Destroyed while its case fails (a failure
// unwinds through it), it prints the transcripts of the tool runs against
// the home first, so that they stand above the failure's message in the
// case's output, then writes their repro script and prints the command that
// runs it; with VELL_TEST_KEEP_HOME=1 it then keeps the home, says so with
// its path, and leaves it out of the sweep of an interrupted run. A case
// that passes prints nothing.
class FixtureHome {
public:
    explicit FixtureHome(fs::path root);
    FixtureHome(FixtureHome&& other) noexcept
        : root_(std::exchange(other.root_, {})),
          log_(std::move(other.log_)),
          failures_at_start_(other.failures_at_start_) {}
    FixtureHome& operator=(FixtureHome&&) = delete;
    FixtureHome(const FixtureHome&) = delete;
    FixtureHome& operator=(const FixtureHome&) = delete;
    ~FixtureHome();

    // The absolute home root.
    const fs::path& path() const { return root_; }

    // The log of the runs against the home.
    RunLog& run_log() const { return *log_; }
    // The suite's statement of what it expected of the latest run of the
    // tool against the home, said for that run by the repro script.
    void expect_of_last_run(std::string_view text);
    // Forgets the runs so far: the repro script starts from the home as the
    // next run finds it, and shows only the runs from there on (a replay in
    // a home built afresh).
    void restart_recording();

private:
    fs::path root_;
    std::shared_ptr<RunLog> log_;
    int failures_at_start_ = 0;  // exceptions in flight when it was made
};

// Builds a new home ".tmpXXXXXX" below the system's temporary directory with
// the agent host's settings and the companion home. The tree belongs to the
// returned owner from its first directory on, so it is removed on every path
// out; raises a setup failure (runner::TestFailure) when a step fails.
FixtureHome create_fixture_home();

// Adds the perch of `agent_id` below an existing home (inbox, info.json
// naming the session, ready) and returns its path; keeps whatever the perch
// held and never makes the home itself. Raises a setup failure when a step
// fails.
fs::path create_perch(const fs::path& home, std::string_view agent_id, std::string_view session_id);

// Compact JSON text: members in insertion order, no whitespace, no newline.
std::string compact_json(const nlohmann::ordered_json& value);

// The exact content of .claude/settings.json for a tool at `forward_path`.
std::string host_settings_text(std::string_view forward_path);

// Whether VELL_TEST_KEEP_HOME asks that a failed case's home be kept: only
// for the value "1".
bool keep_failed_homes();

// Writes `content` to `path`, creating or truncating it; the file is closed
// on every path. Raises a setup failure "STEP: error (path)" when it cannot.
void write_file_or_fail(const fs::path& path, std::string_view content, std::string_view step);

}  // namespace vell_testing
