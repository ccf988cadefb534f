/*
 * Builds the fault that kills a tool run, choosing between two ways by a probe. The first question
 * about the mode looks for strace and runs it on itself; the answer then holds for the whole
 * process. With strace the fault is a command wrapper that injects SIGKILL, without it a delay
 * after the start.
 */
#include "tests/support/tool_kill.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "runner/platform/process.hpp"

namespace vell_testing {
namespace {

// strace where Debian puts it; found once.
std::string strace_path() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        // With an error code, a path that cannot be examined counts as not found instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

// Whether strace attaches: it runs itself (an argument of --version would not
// trace), tracing nothing, and exits 0 only when ptrace is allowed.
bool strace_attaches(const std::string& strace) {
    if (strace.empty()) return false;
    auto child = runner::platform::ChildProcess::spawn(strace, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=none",
                                                                strace, "-V"},
                                                       {});
    if (!child) return false;
    runner::platform::RunBounds bounds;
    // Bounds the probe, so a strace that hangs cannot stall the suite; only a normal exit with
    // status 0 counts as attaching.
    bounds.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bounds.keep_bytes = 4096;
    auto out = child.value().run({}, bounds);
    return out && out.value().exited && out.value().exit_code == 0;
}

}  // namespace

const std::vector<std::string>& kill_calls() {
    static const std::vector<std::string> calls = {"openat", "write",     "pwrite64", "rename",
                                                   "unlink", "fsync",     "fdatasync", "fcntl"};
    return calls;
}

bool is_kill_call(std::string_view call) {
    const auto& calls = kill_calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

KillMode kill_mode() {
    // A function-local static is initialised once, even with several threads asking, so the probe
    // is not repeated for each fault.
    static const KillMode mode = strace_attaches(strace_path()) ? KillMode::at_call : KillMode::at_moment;
    return mode;
}

std::string kill_mode_text(KillMode mode) {
    return mode == KillMode::at_call ? "at its k-th call (strace)" : "at a moment (no strace or ptrace here)";
}

RunFault kill_at_call(const std::string& call, std::int64_t k) {
    RunFault fault;
    const std::string count = std::to_string(k);
    if (kill_mode() == KillMode::at_call) {
        // For call "fsync" and k = 3 the last argument is inject=fsync:signal=KILL:when=3. The
        // trace goes to /dev/null because strace would otherwise write it to standard error, among
        // the tool's own output.
        fault.wrapper = {strace_path(), "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                         "-e", "inject=" + call + ":signal=KILL:when=" + count};
        fault.what = "run under strace, to be killed (SIGKILL) at its call " + count + " of " + call;
    } else {
        // Here k is reused as milliseconds, so 3 means 3 ms, and `call` affects only the
        // description.
        fault.kill_after = std::chrono::milliseconds(k);
        fault.what = "to be killed " + count + " ms after its start (no strace or ptrace here to kill it at its call " +
                     count + " of " + call + ")";
    }
    return fault;
}

}  // namespace vell_testing
