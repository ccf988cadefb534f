#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner/platform/process.hpp"

namespace hook_chain {

// The captured result of one run of the tool. The C library reserves the
// names stdout and stderr for macros, hence the suffixes.
struct HookRun {
    std::string stdout_text;  // decoded from UTF-8 with replacement
    std::string stderr_text;  // decoded the same way
    std::int32_t exit_code = 0;
};

// What a run of the tool needs besides its program path.
struct ToolRunSpec {
    std::vector<std::string> args;
    runner::platform::EnvOverrides env;
    std::string input;
    std::string_view spawn_failure;  // e.g. "failed to spawn hook-check"
    std::string_view wait_failure;   // e.g. "failed to wait on hook-check"
    std::string_view write_failure;  // the setup step of writing standard input
    // The fixture home whose run log (run_log.hpp) takes the run's
    // transcript and its step of the repro script; without a live fixture
    // home at this path the transcript is printed at once.
    std::filesystem::path home;
};

// Starts `program`, writes the input, closes it, drains both outputs at once
// and waits for the exit: without a time limit, unless VELL_TEST_TOOL_TIMEOUT
// sets one for the whole run, at which the tool's whole process tree is
// killed and the run fails with its wait failure, "timed out after N s". The
// child and its pipes are released on every path out (a child still running
// is killed with its tree, and reaped). Raises a setup failure with the
// message that `spec` names when the tool cannot be started, written to (a
// closed input adds its exit code and output) or waited for; never judges
// the exit code or the output. Every run, whatever its end, leaves its
// transcript (see transcript.hpp) in the run log of `spec.home`.
HookRun run_tool(const std::string& program, const ToolRunSpec& spec);

// HOME, USERPROFILE and ZUP_HOME for a fixture home.
runner::platform::EnvOverrides home_variables(const std::filesystem::path& home);

// The hook events, in compact JSON text.
std::string hook_check_event(std::string_view session_id);
std::string hook_idle_event(std::string_view session_id);

// One run of `vell hook-check` / `vell hook-idle` for the home, with the
// session's hook event on standard input and VELL_SESSION_ID set, as
// run_tool: "failed to spawn hook-check" / "failed to wait on hook-check"
// (and the same for hook-idle) when the tool cannot be run.
HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id);
HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id);

// `deliver RECIPIENT SENDER` with the message on standard input; home
// variables only, VELL_SESSION_ID left as the suite has it. As run_tool;
// raises "deliver failed: ..." when the tool cannot be started or waited for.
HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message);

}  // namespace hook_chain
