#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "runner/io_error.hpp"
#include "runner/platform/file.hpp"

namespace runner::platform {

// Environment variables added to, or replacing by name, the inherited ones.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct ProcessOutput {
    // The first part of each output, up to the run's `keep_bytes`.
    std::string stdout_bytes;
    std::string stderr_bytes;
    // Every byte the child wrote to each, kept or not.
    std::uint64_t stdout_size = 0;
    std::uint64_t stderr_size = 0;
    // The exit status; a process ended by signal N reports -N. On Windows
    // the process's exit code (an NTSTATUS such as 0xC000013A shows negative).
    int exit_code = 0;
    // Whether the child's own end was seen (exit_code holds it); in
    // output_so_far() too, after a run cut short at its deadline.
    bool exited = false;
    // How much of the input reached the child's pipe, and whether the child
    // closed its input before all of it had (a child that exits without
    // reading, or closes its standard input early).
    std::uint64_t input_written = 0;
    bool input_refused = false;
    // Whether an output was still open when the run ended at its deadline,
    // and, when the child had exited by then, for how long its outputs had
    // stayed open after that (a process it left behind held them).
    bool stdout_open = false;
    bool stderr_open = false;
    std::chrono::steady_clock::duration held_after_exit{};
    // Whether the run itself killed the child at RunBounds::kill_after.
    bool killed = false;

    // Whether an output went past what the run kept of it.
    bool cut() const { return stdout_size > stdout_bytes.size() || stderr_size > stderr_bytes.size(); }
};

// What bounds a run: a deadline for the whole of it (writing the input,
// reading both outputs, the child's end), and how much of each output is
// kept (the rest is read, counted and dropped).
struct RunBounds {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::size_t keep_bytes = std::numeric_limits<std::size_t>::max();
};

// What a run does to its child besides reading it: a host that goes away
// (standard output's reading end is closed once this many bytes of it were
// read, 0: before the child writes any, and the child meets a broken pipe at
// its next write), and a kill of the child's whole tree this long after the
// run began, unless it has exited by then.
struct RunFaults {
    std::optional<std::size_t> stdout_reader_bytes;
    std::optional<std::chrono::steady_clock::duration> kill_after;
};

// A child process with all three standard streams connected to pipes. Every
// pipe end the parent keeps is close-on-exec (on Windows: not inheritable, and
// each child inherits only the three ends meant for it), so a child started
// at the same moment on another thread never inherits it.
//
// The child's whole process tree has one owner, whatever ends the run or the
// suite. On Linux a small supervisor process (vell_run_supervisor) stands
// between the suite and the child: it is the reaper of every orphan below
// it, so a process that starts a new session or group is still found, and it
// ends the whole tree when the suite asks, when the suite's end closes its
// control socket (a SIGKILL or a crash of the suite too), or when it is
// signalled; the child itself gets SIGKILL should the supervisor die first.
// With VELL_TEST_NO_SUPERVISOR=1 (or where the supervisor cannot start) the
// child is started directly as the leader of a process group of its own, and
// the group is what is ended, signalled only while its leader is unreaped.
// A supervisor that is stopped, killed, or ended by a signal from elsewhere
// (the tool can reach it) fails the run with an error saying so (code
// std::errc::owner_dead), within a few milliseconds whether or not the run
// has a deadline; the suite, a child subreaper, then ends every process
// that was below it.
// On Windows the child is the first process of a job object that ends its
// processes when its last handle closes, the suite's end included.
//
// Whenever the child is killed (destruction of an unfinished child, a
// deadline, the live-resource sweep), the whole tree is, before anything
// waits for it; when the child has ended by itself and its outputs are
// closed, whatever is left of its tree is ended as it is reaped.
class ChildProcess {
public:
    // Starts `program` (an absolute path, not searched for) with `args` after
    // it, the parent's environment plus `env`, and the parent's working dir.
    static IoResult<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                        const EnvOverrides& env);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    // Writes all of `bytes` to the child's standard input, blocking, without
    // a deadline. A child that has closed its input yields an error (EPIPE),
    // never a SIGPIPE for the caller.
    IoStatus write_stdin(std::string_view bytes);
    void close_stdin() { stdin_.reset(); }
    // The faults of the next run().
    void set_faults(const RunFaults& faults) { faults_ = faults; }
    // The started program's process id (not its supervisor's); -1 once it
    // has been reaped, and where its supervisor was killed or stopped
    // before it said.
    pid_t pid() const { return pid_ > 0 ? program_pid_ : -1; }

    // One bounded loop for the whole run: writes `input` to standard input
    // and closes it (a child that closes its input early ends the writing,
    // input_refused, and the run goes on), reads both outputs to their ends,
    // keeping `keep_bytes` of each, and waits for the child's end. When the
    // deadline passes first, the child's whole tree is killed and reaped,
    // and the result is an error whose code is std::errc::timed_out;
    // output_so_far() then holds what was read and seen.
    IoResult<ProcessOutput> run(std::string_view input, const RunBounds& bounds);
    // run() without input (standard input is closed first).
    IoResult<ProcessOutput> collect(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        stdin_.reset();
        return run({}, RunBounds{deadline});
    }
    // What a run that failed had read and seen by then (a run that returns
    // a result hands all of it over).
    const ProcessOutput& output_so_far() const { return output_; }

private:
    // Waits for the child to exit and reaps it; returns waitpid's status.
    int reap();

    ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
        : pid_(pid), program_pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

    // Ends the child's whole tree at once (the child included).
    void kill_tree() noexcept;
    // The failure of a run whose supervisor did not end its tree as asked.
    IoError supervisor_failure() const;

    pid_t pid_ = -1;  // the process started: the supervisor where there is one; -1 once reaped
    pid_t program_pid_ = -1;  // the program itself
    void* process_handle_ = nullptr;  // where the system gives one (Windows); owned
    void* job_handle_ = nullptr;      // the job that holds the tree (Windows); owned
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    UniqueFd control_;  // the supervisor's control socket (POSIX), when there is one
    ProcessOutput output_;
    RunFaults faults_;
    // Why the supervisor failed the run (stopped, killed, signalled from
    // elsewhere); empty while it has not (POSIX).
    std::string supervisor_trouble_;
};

// Ends what the runs of this process keep between them (on Linux the
// process that starts their supervisors), so that nothing of them outlives
// a run of the suite; the next run starts it again. Also waits for the
// sweep of abandoned temporary trees (temp_dir.hpp), on every system.
void end_run_helpers() noexcept;

// The calling process's id, as the system shows it.
std::uint64_t current_process_id();

// Builds the environment block: the inherited variables with `env` applied,
// names compared exactly (POSIX; the Windows rules are in
// windows/command_line.hpp).
std::vector<std::string> merged_environment(char** inherited, const EnvOverrides& env);

}  // namespace runner::platform
