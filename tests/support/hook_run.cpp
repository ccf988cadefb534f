#include "tests/support/hook_run.hpp"

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "runner/check.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/run_log.hpp"
#include "tests/support/tool_path.hpp"
#include "tests/support/transcript.hpp"

namespace hook_chain {
namespace {

HookRun run_hook(std::string_view subcommand, const std::filesystem::path& home, std::string_view session_id,
                 std::string event, std::string_view spawn_failure, std::string_view wait_failure) {
    ToolRunSpec spec;
    spec.args = {std::string(subcommand)};
    spec.env = home_variables(home);
    spec.env.emplace_back("VELL_SESSION_ID", std::string(session_id));
    spec.input = std::move(event);
    spec.spawn_failure = spawn_failure;
    spec.wait_failure = wait_failure;
    spec.write_failure = "failed to write the hook event to the tool's standard input";
    spec.home = home;
    return run_tool(tool_exe_path(), spec);
}

std::string render_event(const nlohmann::ordered_json& event) {
    try {
        return compact_json(event);
    } catch (const nlohmann::json::exception& e) {
        runner::fail_setup("failed to render the hook event", e.what());
    }
}

// How much of each output a failure message quotes.
constexpr std::size_t kQuotedBytes = 300;

}  // namespace

namespace {

// A run's transcript, handed to its home's run log on every path out of the
// run, whatever ended it.
class RunTranscript {
public:
    RunTranscript(const std::string& program, const ToolRunSpec& spec) : logged_(spec.home) {
        record_.program = program;
        record_.args = spec.args;
        record_.env = spec.env;
        record_.input = spec.input;
    }
    RunTranscript(const RunTranscript&) = delete;
    RunTranscript& operator=(const RunTranscript&) = delete;
    ~RunTranscript() {
        record_.took = std::chrono::steady_clock::now() - start_;
        try {
            logged_.finish(record_);
        } catch (...) {  // a transcript lost to a full memory must not end the process
        }
    }

    RunRecord& record() { return record_; }
    void outputs(const runner::platform::ProcessOutput& output) {
        record_.outputs_read = true;
        record_.stdout_bytes = output.stdout_bytes;
        record_.stderr_bytes = output.stderr_bytes;
    }

private:
    LoggedRun logged_;
    RunRecord record_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

HookRun run_tool(const std::string& program, const ToolRunSpec& spec) {
    const std::optional<double> limit = tool_time_limit();
    RunTranscript log(program, spec);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit) {
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*limit));
    }
    const auto timed_out = [&] {
        const std::string why = "timed out after " + seconds_text(*limit) + " s";
        log.record().trouble = "killed at its time limit of " + seconds_text(*limit) + " s (VELL_TEST_TOOL_TIMEOUT)";
        return why;
    };
    auto child = runner::platform::ChildProcess::spawn(program, spec.args, spec.env);
    if (!child) {
        log.record().trouble = "could not be started: " + child.error().describe();
        runner::fail_setup(spec.spawn_failure, child.error().describe());
    }
    auto written = child.value().write_stdin(spec.input);
    if (!written) {
        std::string why = written.error().describe();
        log.record().trouble = "writing its standard input failed: " + why;
        if (written.error().code == std::errc::broken_pipe) {
            // The tool closed its input, most often by exiting without
            // reading it: how it ended says why, whatever the timing.
            child.value().close_stdin();
            if (auto ended = child.value().collect(deadline)) {
                log.outputs(ended.value());
                log.record().exit_code = ended.value().exit_code;
                why += "; the tool exited with code " + std::to_string(ended.value().exit_code) +
                       ", standard output " + quoted_output(ended.value().stdout_bytes, kQuotedBytes) +
                       ", standard error " + quoted_output(ended.value().stderr_bytes, kQuotedBytes);
            } else {
                log.outputs(child.value().output_so_far());
            }
        }
        runner::fail_setup(spec.write_failure, why);
    }
    child.value().close_stdin();
    auto output = child.value().collect(deadline);
    if (!output) {
        log.outputs(child.value().output_so_far());
        if (output.error().code == std::errc::timed_out) runner::fail_setup(spec.wait_failure, timed_out());
        log.record().trouble = "reading its outputs or waiting for its end failed: " + output.error().describe();
        runner::fail_setup(spec.wait_failure, output.error().describe());
    }
    log.outputs(output.value());
    log.record().exit_code = output.value().exit_code;
    return HookRun{vell_common::decode_utf8_lossy(output.value().stdout_bytes),
                   vell_common::decode_utf8_lossy(output.value().stderr_bytes), output.value().exit_code};
}

runner::platform::EnvOverrides home_variables(const std::filesystem::path& home) {
    const std::string text = vell_common::path_to_utf8(home);
    return {{"HOME", text}, {"USERPROFILE", text}, {"ZUP_HOME", vell_common::path_to_utf8(home / ".zup")}};
}

std::string hook_check_event(std::string_view session_id) {
    nlohmann::ordered_json event;
    event["session_id"] = session_id;
    return render_event(event);
}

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

HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message) {
    ToolRunSpec spec;
    spec.args = {"deliver", std::string(recipient), std::string(sender)};
    spec.env = home_variables(home);
    spec.input = std::string(message);
    spec.spawn_failure = "deliver failed";
    spec.wait_failure = "deliver failed";
    spec.write_failure = "failed to write the message to deliver's standard input";
    spec.home = home;
    return run_tool(tool_exe_path(), spec);
}

}  // namespace hook_chain
