#pragma once

// Finding and killing the processes below this one, shared by the run
// supervisor (every process below it) and the suite (the orphans that came
// back to it from a supervisor that died). System calls only, no allocation:
// the supervisor uses it after it has started the tool.

#include <sys/types.h>

namespace runner::platform::native {

// What /proc/PID/stat says of a process: its parent, its start time (clock
// ticks since boot) and its state letter.
struct ProcessStat {
    pid_t parent = -1;
    unsigned long long start = 0;
    char state = '?';
};

// Reads /proc/PID/stat; false when the process is gone or the file cannot be
// parsed. The process's name may hold anything (spaces, ")"), so the fields
// are read after its last ')'.
bool read_process_stat(pid_t pid, ProcessStat& out) noexcept;

// The kernel's descriptor of process `pid` (pidfd_open), or -1.
int open_pidfd(pid_t pid) noexcept;
// pidfd_send_signal; 0 on success, -1 with errno.
int pidfd_signal(int pidfd, int signal_number) noexcept;

// Chooses, among this process's children, those whose trees one round kills.
using ChildFilter = bool (*)(pid_t child, void* context) noexcept;

// A process a walk found: its number, its parent and start time as /proc
// showed them then, and where its parent is among those found (-1: it is a
// chosen child of this process). kill_found fills in the rest.
struct FoundProcess {
    pid_t pid = -1;
    pid_t parent = -1;
    unsigned long long start = 0;
    int parent_index = -1;
    int pidfd = -1;
    bool signalled = false;
};
inline constexpr int kMaxTree = 1024;

// Reads /proc once and writes the chosen children of this process, then
// every process below them, parents before children, to `found` (at most
// `capacity`); returns how many.
int find_tree(ChildFilter chosen, void* context, FoundProcess* found, int capacity) noexcept;

// Sends SIGKILL to each process of `found` (as find_tree gave them) that is
// still the one found, as kill_round says; returns how many were signalled.
int kill_found(FoundProcess* found, int count, bool use_pidfds) noexcept;

// One round of ending the trees below this process's chosen children: reads
// /proc once, finds each chosen child and every process below it, and sends
// each SIGKILL. A child of this process is killed by its number, which cannot
// name another process until this process reaps it. A process further down is
// killed through a pidfd opened for it, and only once /proc shows, after the
// descriptor was opened and before anything is killed, the same parent and
// start time as the walk found,
// with that parent still the process the walk found (its own pidfd, or it is
// a child of this one): so a number that was freed and given to a stranger in
// the meantime is never signalled. With `use_pidfds` false, or where the
// kernel has none (before 5.3), only the children are killed; what was below
// them comes back to this process as orphans (it is a child subreaper) and is
// killed by a later round, as a child. Writes the chosen children it found to
// `children` (at most `capacity`) and their number to `child_count`, so that
// the caller reaps them; returns how many processes it signalled.
// Not reentrant: its scratch space is static (the supervisor has one thread;
// the suite calls it under the live-resource lock).
int kill_round(ChildFilter chosen, void* context, bool use_pidfds, pid_t* children, int capacity,
               int* child_count) noexcept;

}  // namespace runner::platform::native
