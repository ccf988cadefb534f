#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/check.hpp"
#include "runner/platform/process.hpp"

namespace vell_testing {

// The captured result of one run of the tool. The C library reserves the
// names stdout and stderr for macros, hence the suffixes.
struct HookRun {
    std::string stdout_text;  // decoded from UTF-8 with replacement
    std::string stderr_text;  // decoded the same way
    std::int32_t exit_code = 0;
    // Standard output as the tool wrote it: what an agent host parses, and
    // so what the body finder reads (a byte that is not UTF-8 is the host's
    // failure to read, which the decoded text above hides).
    std::string stdout_bytes;
    // Whether its fault killed it (RunFault: at its call, or at its
    // moment) rather than the tool ending by itself first.
    bool killed = false;
};

// What a host does to a run, or what kills it: its host reads the first
// `stdout_reader_bytes` of standard output and goes away (0: gone before
// any); the tool runs under `wrapper` (strace's fault injection, its program
// and arguments before the tool's); or it is killed `kill_after` from its
// start. `what` says it in the run's transcript.
struct RunFault {
    std::optional<std::size_t> stdout_reader_bytes;
    std::vector<std::string> wrapper;
    std::optional<std::chrono::milliseconds> kill_after;
    std::string what;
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
    RunFault fault;
};

// Starts `program` and, in one bounded loop, writes the input and closes it,
// drains both outputs at once and waits for the exit: without a time limit,
// unless VELL_TEST_TOOL_TIMEOUT sets one for the whole run (starting,
// writing, reading, the exit), at which the tool's whole process tree is
// killed and the run fails with its wait failure, "timed out after N s" (and
// what the tool did by then: its exit code when it had exited, with how long
// a process it left behind held its outputs). Each output keeps its first
// VELL_TEST_TOOL_OUTPUT_LIMIT bytes (kDefaultOutputLimit without it); a run
// that wrote more fails with its wait failure, naming the output, its size
// and the setting. A tool that closes its input before taking all of it
// (most often by exiting without reading it) is no failure of the run: the
// run goes on, and its exit code and outputs are what the case judges, the
// same whenever the write saw the closed end; its transcript says so. The
// child and its pipes are released on every path out (a child still running
// is killed with its tree, and reaped). Raises a setup failure with the
// message that `spec` names when the tool cannot be started, written to or
// waited for, at `where` (the case's call); never judges the exit code or
// the output. Every run, whatever its end, leaves its transcript (see
// transcript.hpp) in the run log of `spec.home`.
HookRun run_tool(const std::string& program, const ToolRunSpec& spec,
                 runner::SourceLocation where = runner::SourceLocation::current());

// The limit for each run of the tool that VELL_TEST_TOOL_TIMEOUT sets, in
// seconds: none when it is unset or empty. Raises a setup failure naming the
// variable when its value is not a plain positive decimal number of at most
// kMaxToolTimeLimit seconds, with nothing after it.
std::optional<double> tool_time_limit();
inline constexpr double kMaxToolTimeLimit = 1e6;
// A limit as a transcript and a failure say it: "30", "0.5".
std::string seconds_text(double seconds);

// How many bytes of each output a run keeps: VELL_TEST_TOOL_OUTPUT_LIMIT, a
// positive whole number of bytes, or kDefaultOutputLimit when it is unset or
// empty. Raises a setup failure naming the variable for any other value.
std::uint64_t tool_output_limit();
inline constexpr std::uint64_t kDefaultOutputLimit = 16u << 20;
inline constexpr std::uint64_t kMaxOutputLimit = std::uint64_t{1} << 32;

// HOME, USERPROFILE and ZUP_HOME for a fixture home.
runner::platform::EnvOverrides home_variables(const std::filesystem::path& home);

// The hook events, in compact JSON text.
std::string hook_check_event(std::string_view session_id);
std::string hook_idle_event(std::string_view session_id);

// One run of `vell hook-check` / `vell hook-idle` for the home, with the
// session's hook event on standard input and VELL_SESSION_ID set, as
// run_tool: "failed to spawn hook-check" / "failed to wait on hook-check"
// (and the same for hook-idle) when the tool cannot be run.
HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                       runner::SourceLocation where = runner::SourceLocation::current());
// The same, with a host fault or a kill.
HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id, const RunFault& fault,
                       runner::SourceLocation where = runner::SourceLocation::current());
HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id,
                      runner::SourceLocation where = runner::SourceLocation::current());

// `deliver RECIPIENT SENDER` with the message on standard input; home
// variables only, VELL_SESSION_ID left as the suite has it. As run_tool;
// raises "deliver failed: ..." when the tool cannot be started or waited for.
HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message, runner::SourceLocation where = runner::SourceLocation::current());
HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message, const RunFault& fault,
                    runner::SourceLocation where = runner::SourceLocation::current());

// While one lives, every run of the tool this thread makes goes through
// `wrapper` (a program, an absolute path, and its first arguments: the
// tool's path and arguments come after them), as a run held by strace is
// made; its transcript and repro script say so. With no wrapper, `note`
// (when not empty) is said in the transcript of each run instead: why the
// run is made as it stands.
class ToolWrapper {
public:
    ToolWrapper(std::vector<std::string> wrapper, std::string note);
    ~ToolWrapper();
    ToolWrapper(const ToolWrapper&) = delete;
    ToolWrapper& operator=(const ToolWrapper&) = delete;

private:
    const ToolWrapper* outer_;

public:
    const std::vector<std::string> words;
    const std::string note;
    static const ToolWrapper* current();
};

// Makes every run at once, each on a thread of its own, and returns their
// results in the order given. Every thread is joined on every path out;
// when a run ends in a failure, the first such failure in that order is
// raised once all of them have ended.
std::vector<HookRun> run_at_once(const std::vector<std::function<HookRun()>>& runs);

}  // namespace vell_testing
