#include "tests/support/fixture.hpp"

#include <cerrno>
#include <exception>

#include "common/path_text.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "tests/support/tool_path.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/thread.hpp"
#include "tests/support/repro_script.hpp"
#include "tests/support/run_log.hpp"

namespace vell_testing {
namespace {

// Creates `relative` below the home root one directory at a time, accepting
// those that exist, and never the root itself: when an interrupted run's sweep
// has removed the root while this test thread goes on, creation fails instead
// of bringing back a tree that nothing would remove.
void create_dirs_below(const fs::path& root, const fs::path& relative, std::string_view step) {
    fs::path dir = root;
    for (const fs::path& part : relative) {
        dir /= part;
        std::error_code ec;
        fs::create_directory(dir, ec);
        if (ec) runner::fail_setup(step, ec.message() + " (" + vell_common::path_to_utf8(dir) + ")");
    }
}

// The line that says where a failed case's repro script is and how to run it.
std::string repro_line(const RunLog& log) {
    try {
        const std::optional<std::string> script = log.repro_script_text();
        if (!script) return {};
        const std::string file = vell_common::path_to_utf8(write_repro_script(log.case_name(), *script));
        return "[tool run] repro script: sh " + sh_word(file) + " /path/to/vell\n";
    } catch (const std::exception& e) {
        return std::string("[tool run] repro script not written: ") + e.what() + "\n";
    }
}

}  // namespace

FixtureHome::FixtureHome(fs::path root)
    : root_(std::move(root)),
      log_(RunLog::open(root_, std::string(runner::current_thread_name()))),
      failures_at_start_(std::uncaught_exceptions()) {}

FixtureHome::~FixtureHome() {
    if (root_.empty()) return;
    log_->close();
    if (std::uncaught_exceptions() > failures_at_start_) {
        try {
            std::string text = log_->transcripts();
            const bool ran = log_->any_runs();
            if (ran) text += repro_line(*log_);
            const std::string shown = vell_common::path_to_utf8(root_);
            if (keep_failed_homes()) {
                runner::platform::live::forget_tree(root_);
                text += "[tool run] home kept (VELL_TEST_KEEP_HOME=1): " + shown + "\n";
                runner::print(text);
                return;
            }
            if (ran) text += "[tool run] home " + shown + " removed; VELL_TEST_KEEP_HOME=1 keeps it\n";
            runner::print(text);
        } catch (...) {  // nothing more to show, and the tree still goes
        }
    }
    runner::platform::remove_tree_quietly(root_);
}

void FixtureHome::expect_of_last_run(std::string_view text) { log_->expect_of_last_run(text); }

void FixtureHome::restart_recording() { log_->restart(); }

bool keep_failed_homes() { return runner::platform::environment_variable("VELL_TEST_KEEP_HOME") == "1"; }

std::string compact_json(const nlohmann::ordered_json& value) {
    // The library's compact form is exactly ours: insertion order, no
    // whitespace, short escapes for \b \t \n \f \r, \u00xx in lower case for
    // other control bytes, everything else (/, 0x7F, non-ASCII) unchanged.
    return value.dump();
}

std::string host_settings_text(std::string_view forward_path) {
    // The path goes in verbatim, not JSON-escaped: this is the host's format.
    std::string text = R"({"env":{"VELL":")";
    text += forward_path;
    text += R"(","LIVE":")";
    text += forward_path;
    text += R"( live"},"hooks":{}})";
    return text;
}

void write_file_or_fail(const fs::path& path, std::string_view content, std::string_view step) {
    const std::string shown = vell_common::path_to_utf8(path);
    auto file = runner::platform::File::create_truncate(shown);
    if (!file) runner::fail_setup(step, file.error().describe() + " (" + shown + ")");
    auto written = file.value().write(content);
    if (!written) runner::fail_setup(step, written.error().describe() + " (" + shown + ")");
}

FixtureHome create_fixture_home() {
    auto dir = runner::platform::create_temp_dir();
    if (!dir) runner::fail_setup("failed to create temporary home", dir.error().describe());
    FixtureHome home(std::move(dir.value()));  // from here on the tree goes away on any failure
    const fs::path& root = home.path();
    if (keep_failed_homes()) {  // an interrupted run keeps the homes of the cases it cut short
        runner::platform::live::keep_tree_at_exit(
            root, "home kept (VELL_TEST_KEEP_HOME=1): " + vell_common::path_to_utf8(root) + "\n");
    }
    create_dirs_below(root, ".claude", "failed to create .claude");
    write_file_or_fail(root / ".claude" / "settings.json", host_settings_text(tool_exe_path_forward()),
                       "failed to write settings.json");
    write_file_or_fail(root / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})",
                       "failed to write LIVE_AGENT_IDS.json");
    create_dirs_below(root, ".zup", "failed to create .zup");
    write_file_or_fail(root / ".zup" / "last-seen-version.json", R"({"version":"1.11.24"})",
                       "failed to write last-seen-version.json");
    return home;
}

fs::path create_perch(const fs::path& home, std::string_view agent_id, std::string_view session_id) {
    const fs::path below = fs::path(".zup") / "vellery" / vell_common::path_from_utf8(agent_id);
    fs::path perch = home / below;
    create_dirs_below(home, below / "inbox", "failed to create perch");
    nlohmann::ordered_json info;
    info["vell_id"] = agent_id;
    info["started"] = "12:00:00 PDT";
    info["mode"] = "listen";
    info["pid"] = runner::platform::current_process_id();
    info["session_id"] = session_id;
    info["state"] = "listener";
    std::string text;
    try {
        text = compact_json(info);
    } catch (const nlohmann::json::exception& e) {
        runner::fail_setup("failed to render info.json", e.what());
    }
    write_file_or_fail(perch / "info.json", text, "failed to write info.json");
    write_file_or_fail(perch / "ready", "", "failed to write ready");
    return perch;
}

}  // namespace vell_testing
