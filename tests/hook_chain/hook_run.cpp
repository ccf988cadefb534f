/*
 * Runs the tool as a child process and returns its decoded output and exit code, leaving the
 * verdict to the caller. Hook runs and deliveries each fill a ToolRunSpec with arguments,
 * environment and input, and run_tool then spawns, writes, closes the input and collects, in that
 * order. A failure in one of those steps ends the test, while a non-zero exit code is simply
 * returned.
 */
#include "tests/hook_chain/hook_run.hpp"

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "runner/check.hpp"
#include "tests/hook_chain/fixture.hpp"
#include "tests/hook_chain/tool_path.hpp"

namespace hook_chain {
namespace {

HookRun run_hook(std::string_view subcommand, const std::filesystem::path& home, std::string_view session_id,
                 std::string event, std::string_view spawn_failure, std::string_view wait_failure) {
    ToolRunSpec spec;
    spec.args = {std::string(subcommand)};
    spec.env = home_variables(home);
    // The session id reaches the tool twice, in this variable and inside the event on standard
    // input.
    spec.env.emplace_back("VELL_SESSION_ID", std::string(session_id));
    spec.input = std::move(event);
    spec.spawn_failure = spawn_failure;
    spec.wait_failure = wait_failure;
    spec.write_failure = "failed to write the hook event to the tool's standard input";
    return run_tool(tool_exe_path(), spec);
}

std::string render_event(const nlohmann::ordered_json& event) {
    try {
        return compact_json(event);
    } catch (const nlohmann::json::exception& e) {
        runner::fail_setup("failed to render the hook event", e.what());
    }
}

// One output of the tool in a failure message: decoded, quoted with JSON's
// escapes, and cut after kShownBytes with the full length said.
constexpr std::size_t kShownBytes = 300;

std::string shown_output(const std::string& bytes) {
    // Decoding comes first, so the limit and the reported length count decoded bytes: one stray
    // 0xFF becomes U+FFFD and counts as three.
    std::string text = vell_common::decode_utf8_lossy(bytes);
    const std::size_t full = text.size();
    if (full > kShownBytes) {
        // If a two-byte character sits at 299 and 300, the byte at 300 is a continuation byte, so
        // the cut moves back to 299 and drops the character whole. Half a character would make
        // dump() below throw.
        std::size_t cut = kShownBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text.resize(cut);
    }
    std::string out = nlohmann::json(text).dump();
    if (full > kShownBytes) out += "... (" + std::to_string(full) + " bytes in all)";
    return out;
}

}  // namespace

HookRun run_tool(const std::string& program, const ToolRunSpec& spec) {
    auto child = runner::platform::ChildProcess::spawn(program, spec.args, spec.env);
    if (!child) runner::fail_setup(spec.spawn_failure, child.error().describe());
    auto written = child.value().write_stdin(spec.input);
    if (!written) {
        std::string why = written.error().describe();
        if (written.error().code == std::errc::broken_pipe) {
            // The tool closed its input, most often by exiting without
            // reading it: how it ended says why, whatever the timing.
            child.value().close_stdin();
            // If collecting fails as well, the write error is reported alone.
            if (auto ended = child.value().collect()) {
                why += "; the tool exited with code " + std::to_string(ended.value().exit_code) +
                       ", standard output " + shown_output(ended.value().stdout_bytes) + ", standard error " +
                       shown_output(ended.value().stderr_bytes);
            }
        }
        runner::fail_setup(spec.write_failure, why);
    }
    // A tool that reads to end of file would otherwise keep waiting for input, and collect would
    // wait with it.
    child.value().close_stdin();
    auto output = child.value().collect();
    if (!output) runner::fail_setup(spec.wait_failure, output.error().describe());
    return HookRun{vell_common::decode_utf8_lossy(output.value().stdout_bytes),
                   vell_common::decode_utf8_lossy(output.value().stderr_bytes), output.value().exit_code};
}

// Points the tool at the fixture under both home variables. ZUP_HOME is set as well, because a
// value inherited from the suite would otherwise reach the tool; for /h it becomes /h/.zup.
runner::platform::EnvOverrides home_variables(const std::filesystem::path& home) {
    const std::string text = vell_common::path_to_utf8(home);
    return {{"HOME", text}, {"USERPROFILE", text}, {"ZUP_HOME", vell_common::path_to_utf8(home / ".zup")}};
}

std::string hook_check_event(std::string_view session_id) {
    nlohmann::ordered_json event;
    event["session_id"] = session_id;
    return render_event(event);
}

// Members keep insertion order, so session "s1" gives
// {"session_id":"s1","hook_event_name":"Stop"}.
std::string hook_idle_event(std::string_view session_id) {
    nlohmann::ordered_json event;
    event["session_id"] = session_id;
    event["hook_event_name"] = "Stop";
    return render_event(event);
}

HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id) {
    return run_hook("hook-check", home, session_id, hook_check_event(session_id), "failed to spawn hook-check",
                    "failed to wait on hook-check");
}

HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id) {
    return run_hook("hook-idle", home, session_id, hook_idle_event(session_id), "failed to spawn hook-idle",
                    "failed to wait on hook-idle");
}

// Sets no VELL_SESSION_ID, so the tool sees whatever the suite's own environment holds. The
// message is sent as given, with no newline added.
HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message) {
    ToolRunSpec spec;
    spec.args = {"deliver", std::string(recipient), std::string(sender)};
    spec.env = home_variables(home);
    spec.input = std::string(message);
    spec.spawn_failure = "deliver failed";
    spec.wait_failure = "deliver failed";
    spec.write_failure = "failed to write the message to deliver's standard input";
    return run_tool(tool_exe_path(), spec);
}

}  // namespace hook_chain
