#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

namespace runner::platform {

// The temporary trees and child processes alive in this process, so that a
// process that ends without waiting for its threads (a run stopped with tests
// still running, an output error, a fatal error, a signal) removes and reaps
// them first.
//
// A resource is made and recorded under one lock, and a sweep keeps that lock
// until the process has ended: nothing made after a sweep began can be missed,
// and a thread that tries to make one then waits until the process ends.
namespace live {

using Lock = std::unique_lock<std::mutex>;

// Takes the lock that creation and recording happen under.
Lock hold();

// A tree with its owner's lock (temp_dir.hpp), which goes with it.
void add_tree(const Lock& held, const std::filesystem::path& root, std::intptr_t owner_lock = -1);
void add_child(const Lock& held, pid_t pid);

// Forgets a tree its owner has removed, or keeps for good: its owner's lock
// goes too, so no later run takes the tree for abandoned.
void forget_tree(const std::filesystem::path& root);

// Removes a tree and forgets it, holding the lock: once a sweep has begun, an
// owner can no longer remove a tree that the sweep keeps.
void remove_tree(const std::filesystem::path& root) noexcept;

// Marks a recorded tree as one that a sweep leaves where it is, with the note
// (a line) that says so: a home kept for a person to look at. Its owner still
// removes it, or forgets it, as usual.
void keep_tree_at_exit(const std::filesystem::path& root, std::string note);

// A line an interrupt's sweep returns with the notes of the trees it keeps,
// once however often it is given: what a run leaves on purpose outside its
// trees (a failed case's repro script), which the report of a run that ends
// normally names but an interrupted one never writes. Call it holding the
// lock.
void note_for_interrupt(const Lock& held, std::string note);

// Reaps a child that has exited (waitid with WNOWAIT saw it) and forgets it,
// under the lock, so that a sweep never signals a recycled process id.
// Returns waitpid's status.
int reap_exited_child(pid_t pid);

// Ends every process that came to this process as an orphan of a run whose
// supervisor died or was killed (a child that is not recorded), with all that
// is below it, and reaps the orphans, under the lock; returns how many were
// killed. Nothing happens where a run has no supervisor (Windows, or
// VELL_TEST_NO_SUPERVISOR=1).
std::size_t end_orphans() noexcept;

// Kills and reaps every recorded child, ends the orphans of supervisors that
// died (end_orphans), then removes every recorded tree. A
// killed child has its kChildEndLimit to end: until it has, the files it holds
// open may keep its home from going (Windows). Trees that will not go at once
// get more passes, each over every tree left, until kRemovalLimit has passed.
// Neither step goes on past `done_by`, which a caller that the system itself
// will cut short (a console being closed) sets within the time it is given;
// each tree is tried at least once. Trees marked to be kept stay; their notes
// are returned, in the order the trees were recorded, for the caller to
// write. The lock stays held for the rest of the process: call it only on
// the way out.
// An interrupt's sweep (`interrupted`) returns the lines of
// note_for_interrupt after the notes of the trees kept.
std::string sweep_for_exit(
    std::chrono::steady_clock::time_point done_by = std::chrono::steady_clock::time_point::max(),
    bool interrupted = false) noexcept;
inline constexpr std::chrono::milliseconds kChildEndLimit{5000};
inline constexpr std::chrono::milliseconds kRemovalLimit{2000};

// How many trees and children are recorded now (for the runner's own tests).
std::size_t tree_count();
std::size_t child_count();

namespace detail {
// The system calls a sweep makes (those of native:: below unless replaced),
// so that the runner's own tests can make a kill do nothing or a removal fail
// as a home held open does. Replace them before anything can sweep.
struct SweepCalls {
    void (*kill_child)(pid_t pid) noexcept;
    bool (*wait_killed_child)(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept;
    void (*remove_tree)(const std::filesystem::path& root, std::error_code& ec) noexcept;
};
SweepCalls native_sweep_calls();
void replace_sweep_calls(const SweepCalls& calls);

// The sweep's removal step: makes passes over the trees in `roots` until none
// is left or `deadline` has passed (one pass at least), and returns how many
// are left.
std::size_t remove_trees(std::span<const std::filesystem::path> roots,
                         std::chrono::steady_clock::time_point deadline) noexcept;
}  // namespace detail

}  // namespace live

// The system calls behind the registry, implemented once per system
// (posix/live_resources.cpp, windows/live_resources.cpp).
namespace native {
// Ends a recorded child at once.
void kill_child(pid_t pid) noexcept;
// Waits for a recorded child to end and reaps it; stores the status the
// system reports (waitpid's on POSIX, the exit code on Windows) when `status`
// is not null.
void wait_child(pid_t pid, int* status) noexcept;
// Waits until `deadline` at most for a child that was just killed to end,
// and reaps it; false when it had not ended by then. On POSIX the wait is on
// the kernel's descriptor of the process (pidfd); where there is none (an
// older kernel, a seccomp filter that refuses it) waitpid is asked again and
// again with short sleeps between, up to the same deadline.
bool wait_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept;
// Ends and reaps the processes that came to this process as orphans (its
// children that are not in `recorded`) and everything below them, until
// `deadline` at most; returns how many the first round killed. With
// `spare_starter`, the process that starts the runs' supervisors (a child
// that holds no run's process: process.cpp) is not taken for one; the exit
// sweep ends it with the rest. POSIX only: on Windows a run's processes
// never become this process's.
std::size_t end_orphans(std::span<const pid_t> recorded, std::chrono::steady_clock::time_point deadline,
                        bool spare_starter = false) noexcept;
// Removes a tree (on Windows, read-only attributes cleared first).
void remove_tree(const std::filesystem::path& root, std::error_code& ec) noexcept;
// Ends the process at once, without static destructors.
[[noreturn]] void exit_now(int status) noexcept;

namespace detail {
// For the runner's own tests on POSIX: makes wait_killed_child behave as if
// the kernel refused it a process descriptor. Windows has no such descriptor
// and no such switch.
void refuse_process_descriptors(bool refuse) noexcept;
}  // namespace detail
}  // namespace native

// Ends the process at once with `status`: settles the run's end (see
// signals.hpp), flushes standard output and standard error, sweeps the live
// resources, writes the notes of the trees kept to standard error, then
// _exit. Static destructors do not run, so threads still running cannot race
// them.
[[noreturn]] void end_process(int status) noexcept;

}  // namespace runner::platform
