#pragma once

// What the POSIX child process and the live-resource sweep share about a
// run's process tree: the one helper that ends a tree, and the waits for a
// child's end.

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace runner::platform::native {

// Notes whether `pid` is a supervisor (vell_run_supervisor) or the leader of
// a run's own process group; kill_child ends each as it must be ended.
void note_supervised(pid_t pid, bool supervised) noexcept;

// The kernel's descriptor of a process (pidfd), readable once it has ended;
// -1 where there is none (an older kernel, a seccomp filter that refuses it,
// or the runner's own tests asking for that).
int open_process_descriptor(pid_t pid) noexcept;

// Waits until `deadline` at most for the child `pid` to end, without reaping
// it: one poll on its descriptor, or, without one, waitid asked again every
// millisecond. True when it has ended.
bool wait_exited_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept;

// Whether the child `pid` is stopped (by a signal, or under a tracer).
bool is_stopped(pid_t pid) noexcept;

// Makes this process the reaper of every orphan below it, once: whatever a
// supervisor that died leaves comes back here instead of going to init.
void become_subreaper() noexcept;

// Whether `pid` is the process that starts the runs' supervisors
// (process.cpp): a child of this process that holds no run's process.
bool is_run_starter(pid_t pid) noexcept;

// How a supervisor asked to end its tree ended.
enum class SupervisorEnd {
    Exited,   // by itself
    Stopped,  // it was found stopped, and killed
    Late,     // still there at the deadline, and killed
};

// Waits until `deadline` at most for the supervisor `pid` to exit, without
// reaping it, looking every few milliseconds whether it is stopped: stopped,
// it would never end, so it is killed at once, as it is at the deadline.
SupervisorEnd wait_supervisor_end(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept;

// Blocks SIGPIPE on the calling thread for its life; a SIGPIPE raised
// meanwhile (a write to a closed pipe) is consumed before the mask is given
// back, unless one was pending before, so the write reports EPIPE instead.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace runner::platform::native
