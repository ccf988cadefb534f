/*
 * Runs the tool as a child process for the test suites and turns what happened into a HookRun or a
 * setup failure. The hook and deliver helpers fill a ToolRunSpec and pass it to run_tool, which
 * reads the limits from the environment, settles the command line, starts the child, feeds and
 * drains it, and then sorts the outcome. A RunTranscript lives across that whole path and hands
 * its record to the home's log when it is destroyed, so each branch has to fill in the record
 * before it raises. A thread-local pointer to the innermost ToolWrapper decides whether the
 * command is wrapped.
 */
#include "tests/support/hook_run.hpp"

#include <cmath>
#include <exception>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "runner/check.hpp"
#include "runner/platform/environment.hpp"
#include "runner/platform/thread.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/run_log.hpp"
#include "tests/support/tool_path.hpp"
#include "tests/support/transcript.hpp"

namespace vell_testing {
namespace {

// Common body of the hook helpers. The session id goes in twice, in the VELL_SESSION_ID variable
// here and in the event text the caller has rendered; `where` is passed on so that a failure
// points at the test's own call.
HookRun run_hook(std::string_view subcommand, const std::filesystem::path& home, std::string_view session_id,
                 std::string event, std::string_view spawn_failure, std::string_view wait_failure,
                 runner::SourceLocation where, const RunFault& fault = {}) {
    ToolRunSpec spec;
    spec.args = {std::string(subcommand)};
    spec.env = home_variables(home);
    spec.env.emplace_back("VELL_SESSION_ID", std::string(session_id));
    spec.input = std::move(event);
    spec.spawn_failure = spawn_failure;
    spec.wait_failure = wait_failure;
    spec.write_failure = "failed to write the hook event to the tool's standard input";
    spec.home = home;
    spec.fault = fault;
    return run_tool(tool_exe_path(), spec, where);
}

// The JSON library by default throws on strings that are not UTF-8, such as a malformed session
// id. That becomes a setup failure here; fail_setup raises, so control never runs off the end.
std::string render_event(const nlohmann::ordered_json& event) {
    try {
        return compact_json(event);
    } catch (const nlohmann::json::exception& e) {
        runner::fail_setup("failed to render the hook event", e.what());
    }
}

// A run's transcript, handed to its home's run log on every path out of the
// run, whatever ended it. It keeps only the start of each output (what a
// transcript shows) and their sizes, so that the run's kept outputs exist once.
class RunTranscript {
public:
    // Copies the command and input before anything is started, so that even a run that fails to
    // start has a full record.
    RunTranscript(const std::string& program, const ToolRunSpec& spec) : logged_(spec.home) {
        record_.program = program;
        record_.args = spec.args;
        record_.env = spec.env;
        record_.input = spec.input;
    }
    RunTranscript(const RunTranscript&) = delete;
    RunTranscript& operator=(const RunTranscript&) = delete;
    ~RunTranscript() {
        // Taken first, so that the time spent on logging does not count as part of the run.
        record_.took = std::chrono::steady_clock::now() - start_;
        try {
            logged_.finish(record_);
        } catch (...) {  // a transcript lost to a full memory must not end the process
        }
    }

    RunRecord& record() { return record_; }
    void outputs(const runner::platform::ProcessOutput& output) {
        // A few bytes past what is shown, so that a character cut at the
        // edge is seen as cut.
        constexpr std::size_t kKept = kTranscriptOutputBytes + 4;
        record_.outputs_read = true;
        record_.stdout_bytes = output.stdout_bytes.substr(0, kKept);
        record_.stderr_bytes = output.stderr_bytes.substr(0, kKept);
        record_.stdout_size = output.stdout_size;
        record_.stderr_size = output.stderr_size;
        // The exit code is recorded just for a tool that did exit; one that was still running
        // leaves the field as it was.
        if (output.exited) record_.exit_code = output.exit_code;
    }

private:
    LoggedRun logged_;
    RunRecord record_;
    // Initialised when the transcript is constructed, ahead of the spawn, so the recorded time
    // includes starting the child.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Text decoded with replacement, without a second copy when it is valid
// UTF-8 already (nearly always).
std::string text_of(std::string&& bytes) {
    if (vell_common::is_valid_utf8(bytes)) return std::move(bytes);
    return vell_common::decode_utf8_lossy(bytes);
}

std::string seconds_of(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(d).count());
    return text;
}

// Which outputs were still open: "standard output", "standard error" or both.
std::string held_outputs(const runner::platform::ProcessOutput& out) {
    // Called when at least one output is still open; with neither open it would name standard
    // error.
    if (out.stdout_open && out.stderr_open) return "its standard output and standard error";
    return out.stdout_open ? "its standard output" : "its standard error";
}

// What a run that wrote more than it keeps says: each output over the limit,
// its size, and the setting.
std::string over_limit(const runner::platform::ProcessOutput& out, std::uint64_t keep) {
    std::string text;
    const auto one = [&](const char* name, std::uint64_t size) {
        // An output of exactly the limit was kept whole and is not reported. With a limit of 100,
        // sizes of 150 and 100 give "150 bytes to standard output" alone.
        if (size <= keep) return;
        if (!text.empty()) text += " and ";
        text += std::to_string(size) + " bytes to " + name;
    };
    one("standard output", out.stdout_size);
    one("standard error", out.stderr_size);
    return "the tool wrote " + text + ", more than the " + std::to_string(keep) +
           " bytes of each output that VELL_TEST_TOOL_OUTPUT_LIMIT keeps";
}

// A plain decimal number, digits and at most one point, no sign, no exponent,
// nothing else before or after it.
bool plain_decimal(const std::string& text) {
    // find and rfind agree when there is one point or none. So "30", "0.5", ".5" and "5." pass,
    // while "1e3", "+3", "1.2.3" and "." do not.
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
           text.find('.') == text.rfind('.') && text != ".";
}

}  // namespace

std::optional<double> tool_time_limit() {
    const std::optional<std::string> value = runner::platform::environment_variable("VELL_TEST_TOOL_TIMEOUT");
    if (!value || value->empty()) return std::nullopt;
    char* end = nullptr;
    // strtod alone would also take "inf", "nan", hexadecimal and leading spaces, hence the check
    // before it. Text that is refused leaves `end` null, which the comparison below counts as
    // invalid.
    const double seconds = plain_decimal(*value) ? std::strtod(value->c_str(), &end) : 0.0;
    if (end != value->c_str() + value->size() || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > kMaxToolTimeLimit) {
        runner::fail_setup("invalid VELL_TEST_TOOL_TIMEOUT",
                           "expected a positive number of seconds (such as 30 or 0.5), got \"" + *value + "\"");
    }
    return seconds;
}

std::string seconds_text(double seconds) {
    char text[32];
    // %g drops trailing zeros and keeps six significant digits: 30 gives "30", 0.5 gives "0.5",
    // and the largest limit, 1000000, gives "1e+06".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::uint64_t tool_output_limit() {
    const std::optional<std::string> value = runner::platform::environment_variable("VELL_TEST_TOOL_OUTPUT_LIMIT");
    if (!value || value->empty()) return kDefaultOutputLimit;
    std::uint64_t bytes = 0;
    // Twelve digits at most stay far below the range of 64 bits, so an accepted value cannot have
    // wrapped. Leading zeros count towards the twelve.
    bool ok = value->size() <= 12 && value->find_first_not_of("0123456789") == std::string::npos;
    // Runs over refused text too; the arithmetic is unsigned, so it may wrap to nonsense, but `ok`
    // is already false then and the number is not used.
    for (const char c : *value) bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
    ok = ok && bytes > 0 && bytes <= kMaxOutputLimit;
    if (!ok) {
        runner::fail_setup("invalid VELL_TEST_TOOL_OUTPUT_LIMIT",
                           "expected a positive whole number of bytes (such as 16777216), got \"" + *value + "\"");
    }
    return bytes;
}

namespace {
// One pointer per thread, null at the start of each. Threads made by run_at_once therefore do not
// inherit a wrapper set in the calling thread; a run that needs one must create it inside its own
// function.
thread_local const ToolWrapper* t_wrapper = nullptr;
}  // namespace

// Saves the wrapper in force before replacing it, so that scopes nest and the innermost one wins
// without being combined with the outer.
ToolWrapper::ToolWrapper(std::vector<std::string> wrapper, std::string why)
    : outer_(t_wrapper), words(std::move(wrapper)), note(std::move(why)) {
    t_wrapper = this;
}
// Restoring the saved pointer is right when wrappers end in reverse order of creation and on the
// thread that made them, as local variables do.
ToolWrapper::~ToolWrapper() { t_wrapper = outer_; }
const ToolWrapper* ToolWrapper::current() { return t_wrapper; }

// Wrapper, limits and fault are settled before the spawn; afterwards the outcome is judged in the
// order of time-out, other error, then too much output. Failures raised from here unwind through
// the transcript and child objects, which log and release the run.
HookRun run_tool(const std::string& program, const ToolRunSpec& spec, runner::SourceLocation where) {
    // Both settings are read before the transcript exists, so an invalid value fails the case
    // without logging a run that never began.
    const std::optional<double> limit = tool_time_limit();
    const std::uint64_t keep = tool_output_limit();
    RunTranscript log(program, spec);
    const ToolWrapper* wrapper = ToolWrapper::current();
    std::string started = program;
    std::vector<std::string> args = spec.args;
    // With wrapper words {"strace", "-f"} and arguments {"deliver", "a", "b"}, the program started
    // is strace and its arguments are -f, the tool's path, deliver, a, b. The record keeps the
    // wrapper apart from the tool's own command.
    if (wrapper != nullptr && !wrapper->words.empty()) {
        log.record().wrapper = wrapper->words;
        started = wrapper->words.front();
        args.assign(wrapper->words.begin() + 1, wrapper->words.end());
        args.push_back(program);
        args.insert(args.end(), spec.args.begin(), spec.args.end());
    } else if (wrapper != nullptr) {
        log.record().note = wrapper->note;
    }
    runner::platform::RunBounds bounds;
    bounds.keep_bytes = static_cast<std::size_t>(keep);
    if (limit) {
        const std::chrono::duration<double> span(*limit);
        // The deadline is fixed before the spawn and is a point in time, not a span, so starting,
        // writing, reading and waiting all draw on the same allowance.
        bounds.deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
    }
    // Replaces the thread's wrapper if there is one: the program, the arguments and the recorded
    // wrapper are all assigned anew, so the two are never stacked.
    if (!spec.fault.wrapper.empty()) {  // a run killed at a call: its fault's own wrapper
        log.record().wrapper = spec.fault.wrapper;
        started = spec.fault.wrapper.front();
        args.assign(spec.fault.wrapper.begin() + 1, spec.fault.wrapper.end());
        args.push_back(program);
        args.insert(args.end(), spec.args.begin(), spec.args.end());
    }
    auto child = runner::platform::ChildProcess::spawn(started, args, spec.env);
    if (!child) {
        // Recorded first, because the next line raises and the transcript is logged during the
        // unwinding.
        log.record().trouble = "could not be started: " + child.error().describe();
        runner::fail_setup(spec.spawn_failure, child.error().describe(), where);
    }
    log.record().stdout_reader_bytes = spec.fault.stdout_reader_bytes;
    log.record().kill_after = spec.fault.kill_after;
    // Must come before run, which does all the reading and waiting that the faults act on.
    child.value().set_faults({spec.fault.stdout_reader_bytes, spec.fault.kill_after});
    auto output = child.value().run(spec.input, bounds);
    // When the run failed there is no result to read, so the child is asked for what it had
    // gathered by then; the transcript then shows partial output for a time-out as well.
    const runner::platform::ProcessOutput& seen = output ? output.value() : child.value().output_so_far();
    log.outputs(seen);
    std::string trouble;
    // A note and not a failure: the run goes on to be judged by its exit code and outputs. An
    // unread input of 20 bytes reads "with 0 of 20 bytes written".
    if (seen.input_refused) {
        trouble = "closed its standard input with " + std::to_string(seen.input_written) + " of " +
                  std::to_string(spec.input.size()) + " bytes written";
    }
    // Puts the newer remark in front, so a time-out stands before the fault, and the fault before
    // the closed input.
    const auto add_trouble = [&](const std::string& more) { trouble = trouble.empty() ? more : more + "; " + trouble; };
    // strace ends itself by the signal that killed the tool (SIGKILL, 9).
    const bool killed = seen.killed || (!spec.fault.wrapper.empty() && seen.exited && seen.exit_code == -9);
    if (!spec.fault.what.empty()) {
        // A fault that merely closes the reader's end is not meant to kill, so it gets no remark
        // about the tool ending by itself.
        const bool kill = !spec.fault.wrapper.empty() || spec.fault.kill_after;
        log.record().fault = spec.fault.what + (kill && seen.exited && !killed ? "; it ended by itself before that" : "");
        add_trouble(log.record().fault);
    }
    if (!output) {
        if (output.error().code == std::errc::timed_out) {
            // Reading the limit here relies on a time-out being reported just for runs that were
            // given a deadline.
            const std::string at = seconds_text(*limit);
            std::string why = "timed out after " + at + " s";
            std::string what = "killed at its time limit of " + at + " s (VELL_TEST_TOOL_TIMEOUT)";
            // The tool itself was done, but a descendant kept a pipe open, so the end of output
            // never came. Saying so, with the exit code and the waiting time, tells this apart
            // from a tool that hung.
            if (seen.exited && (seen.stdout_open || seen.stderr_open)) {
                const std::string waited = seconds_of(seen.held_after_exit);
                why += ": the tool had exited with code " + std::to_string(seen.exit_code) +
                       ", but a process it left behind held " + held_outputs(seen) + " open for " + waited + " s more";
                what += ": the tool had exited, and a process it left behind held " + held_outputs(seen) +
                        " open for " + waited + " s more";
            }
            // Time-out takes precedence over excess output, which is added to the same message so
            // that neither fact is lost.
            if (seen.cut()) why += "; " + over_limit(seen, keep);
            add_trouble(what);
            log.record().trouble = trouble;
            runner::fail_setup(spec.wait_failure, why, where);
        }
        add_trouble("reading its outputs or waiting for its end failed: " + output.error().describe());
        log.record().trouble = trouble;
        runner::fail_setup(spec.wait_failure, output.error().describe(), where);
    }
    // A run that ended normally still fails here, since a case would otherwise judge an output
    // with its end missing.
    if (seen.cut()) {
        add_trouble("wrote more than VELL_TEST_TOOL_OUTPUT_LIMIT keeps");
        log.record().trouble = trouble;
        runner::fail_setup(spec.wait_failure, over_limit(seen, keep), where);
    }
    // Reached by successful runs too, where the text is empty or tells of a fault or a closed
    // input.
    log.record().trouble = trouble;
    runner::platform::ProcessOutput& done = output.value();
    // Copied before the next statement moves the buffer away; decoding may replace bytes, and the
    // result needs the original ones as well.
    std::string stdout_bytes = done.stdout_bytes;
    return HookRun{text_of(std::move(done.stdout_bytes)), text_of(std::move(done.stderr_bytes)), done.exit_code,
                   std::move(stdout_bytes), killed};
}

runner::platform::EnvOverrides home_variables(const std::filesystem::path& home) {
    const std::string text = vell_common::path_to_utf8(home);
    // For a home /tmp/x this gives HOME and USERPROFILE as /tmp/x and ZUP_HOME as /tmp/x/.zup, so
    // both platforms' notions of a home lead to the fixture.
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
    // Added after the session id, and the order is kept in the text: session "s1" gives
    // {"session_id":"s1","hook_event_name":"Stop"}.
    event["hook_event_name"] = "Stop";
    return render_event(event);
}

HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                       runner::SourceLocation where) {
    return run_hook("hook-check", home, session_id, hook_check_event(session_id), "failed to spawn hook-check",
                    "failed to wait on hook-check", where);
}

HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id, const RunFault& fault,
                       runner::SourceLocation where) {
    return run_hook("hook-check", home, session_id, hook_check_event(session_id), "failed to spawn hook-check",
                    "failed to wait on hook-check", where, fault);
}

HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id, runner::SourceLocation where) {
    return run_hook("hook-idle", home, session_id, hook_idle_event(session_id), "failed to spawn hook-idle",
                    "failed to wait on hook-idle", where);
}

HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message, runner::SourceLocation where) {
    // An empty RunFault sets neither a reader limit, a wrapper nor a kill time, so this is a plain
    // run.
    return run_deliver(home, recipient, sender, message, RunFault{}, where);
}

HookRun run_deliver(const std::filesystem::path& home, std::string_view recipient, std::string_view sender,
                    std::string_view message, const RunFault& fault, runner::SourceLocation where) {
    ToolRunSpec spec;
    spec.args = {"deliver", std::string(recipient), std::string(sender)};
    spec.env = home_variables(home);
    spec.input = std::string(message);
    // Starting and waiting share one text, so the failure message does not tell which of them went
    // wrong; the error behind it does.
    spec.spawn_failure = "deliver failed";
    spec.wait_failure = "deliver failed";
    spec.write_failure = "failed to write the message to deliver's standard input";
    spec.home = home;
    spec.fault = fault;
    return run_tool(tool_exe_path(), spec, where);
}

std::vector<HookRun> run_at_once(const std::vector<std::function<HookRun()>>& runs) {
    // Both vectors get their full size before a thread starts. Each thread writes to its own slot,
    // so no lock is needed and nothing is reallocated under a running thread.
    std::vector<HookRun> results(runs.size());
    std::vector<std::exception_ptr> failures(runs.size());
    {
        std::vector<runner::Thread> threads;
        // Declared after the threads, so it is destroyed before them and joins them first. This
        // also covers a spawn that throws halfway through the loop, when the threads already
        // started still refer to the local vectors.
        struct JoinAll {
            std::vector<runner::Thread>& threads;
            ~JoinAll() {
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } join_all{threads};
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        for (std::size_t i = 0; i < runs.size(); ++i)
            threads.push_back(runner::spawn_thread([&, i] {
                // An exception leaving a thread's function would end the whole process, so it is
                // stored and raised again on the calling thread.
                try {
                    results[i] = runs[i]();
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            }));
    }
    // Read after the block above has joined all threads, so the slots are final. If runs 1 and 3
    // failed, run 1's failure is raised, and the other failure and all results are dropped.
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return results;
}

}  // namespace vell_testing
