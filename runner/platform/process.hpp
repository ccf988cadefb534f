#pragma once

#include <chrono>
#include <cstdint>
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
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The exit status; a process ended by signal N reports -N. On Windows
    // the process's exit code (an NTSTATUS such as 0xC000013A shows negative).
    int exit_code = 0;
};

// A child process with all three standard streams connected to pipes. Every
// pipe end the parent keeps is close-on-exec (on Windows: not inheritable, and
// each child inherits only the three ends meant for it), so a child started
// at the same moment on another thread never inherits it.
//
// The child starts as the root of a process tree of its own (POSIX: the
// leader of a new process group; Windows: the first process of a job that
// ends its processes when closed), so everything it starts can be ended with
// it. Whenever the child is killed (destruction of an unfinished child, a
// deadline of collect, the live-resource sweep), the whole tree is, and the
// child is reaped; when it has ended by itself and its outputs are closed,
// whatever is left of its tree is ended as it is reaped.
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

    // Writes all of `bytes` to the child's standard input. A child that has
    // closed its input yields an error (EPIPE), never a SIGPIPE for the caller.
    IoStatus write_stdin(std::string_view bytes);
    void close_stdin() { stdin_.reset(); }
    // The child's process id; -1 once it has been reaped.
    pid_t pid() const { return pid_; }

    // Reads standard output and standard error to their ends, both at once,
    // then waits for the child to exit; without a deadline, for as long as
    // that takes. When `deadline` passes first, the child's whole tree is
    // killed and the child reaped, and the result is an error whose code is
    // std::errc::timed_out; output_so_far() then holds what was read.
    IoResult<ProcessOutput> collect(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // What collect has read so far (exit_code unset); whole once collect
    // has returned a result, partial after a failed collect.
    const ProcessOutput& output_so_far() const { return output_; }

private:
    // Waits for the child to exit and reaps it; returns waitpid's status.
    int reap();

    ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
        : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

    // Ends the child's whole tree at once (the child included).
    void kill_tree() noexcept;

    pid_t pid_ = -1;  // -1 once reaped
    void* process_handle_ = nullptr;  // where the system gives one (Windows); owned
    void* job_handle_ = nullptr;      // the job that holds the tree (Windows); owned
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    ProcessOutput output_;
};

// The calling process's id, as the system shows it.
std::uint64_t current_process_id();

// Builds the environment block: the inherited variables with `env` applied,
// names compared exactly (POSIX; the Windows rules are in
// windows/command_line.hpp).
std::vector<std::string> merged_environment(char** inherited, const EnvOverrides& env);

}  // namespace runner::platform
