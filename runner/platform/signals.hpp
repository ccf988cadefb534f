#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace runner::platform {

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT end the process cleanly: they are blocked
// in the calling thread, and so in every thread started after it, and one
// watcher thread waits for them. A signal the process was started with
// ignored (nohup; SIGINT for `cmd &` in a non-interactive shell) is left
// alone and stays ignored. On the first, unless the run's end was settled
// before it (see settle_run_end), the watcher lets a second of the same kind
// kill the process at once; lets the report line being written end (it takes
// the console lock, waiting at most kLineWaitLimit), gives a line a report
// left open its line feed, and then writes to standard error one line that
// names the tests still running ("interrupted; tests still running: NAME,
// NAME", in the order they started, or "interrupted; no test was
// running"); sweeps the live
// resources (children killed and reaped, temporary trees removed but those
// marked to be kept, whose notes follow the line; nothing new can be made
// from then on, so no new test gets going); sends standard output and
// standard error to /dev/null (the reports of tests cut short are noise) and
// then dies by that same signal. Nothing runs in a signal handler.
//
// Call it once, from the main thread, before any other thread starts. Child
// processes start with an empty signal mask (see ChildProcess), so they still
// receive these signals.
//
// On Windows a console control handler takes Ctrl-C, Ctrl-Break and the
// console's closing and does the same, on the thread the system gives it;
// the process then ends with STATUS_CONTROL_C_EXIT, as an interrupted console
// program does there.
void watch_interrupt_signals();

// How long the watcher waits for the line being written: a reader that keeps
// up takes it in microseconds; one that stopped reading (a full pipe) must not
// keep an interrupted run alive, so past this the line is cut after all.
inline constexpr std::chrono::milliseconds kLineWaitLimit{1000};

// The tests under way, for the line an interrupt writes: the run loop notes
// each test it starts, and forgets it by the returned token once it has taken
// the test back.
std::uint64_t note_test_started(std::string_view name);
void note_test_ended(std::uint64_t token);

// The end of the run, settled once the process's exit status is fixed (the
// process entry calls it, and so does every way of ending the process at
// once). An interrupt and the run's own end race for the process: whichever
// comes first decides it, so a run never both says it was interrupted and
// ends with a status of its own. When the end came first, this returns, and
// a signal from then on writes nothing (the process ends as decided; a second
// one ends it at once). When an interrupt came first, this never returns: the
// watcher writes its line, sweeps and ends the process by the signal. Safe
// from any thread, any number of times.
void settle_run_end();

// A close of the console (Windows): the system ends the process a few seconds
// after it tells of it (5 s), so the whole of the watcher's work, the line
// wait included, is kept within this.
inline constexpr std::chrono::milliseconds kCloseBudget{3000};

namespace detail {
// The watcher's side of the race above, before it writes a byte: true when
// the interrupt ends the run, false when the run's end was settled first.
bool claim_interrupt();

// The wait the watcher gives the line being written: kLineWaitLimit, unless
// the runner's own tests set another.
std::chrono::milliseconds line_wait_limit();
void set_line_wait_limit(std::chrono::milliseconds limit);

// The watcher's work once it has claimed the interrupt, the same on every
// system: waits up to `limit` for the console lock; when it came in time,
// ends the line a report left open and writes the interrupted line to
// standard error; sweeps the live resources (until `done_by` at most); then, holding
// the lock, writes the notes of the trees the sweep kept after that line.
// Each descriptor of `fds` is pointed at the null device once nothing more is
// to be said: after the notes, or at once when the lock did not come, since a
// writer stuck mid-line holds it. Returns the lock, owned only when it came
// in time; the watcher keeps it for the rest of the process, so nothing more
// reaches the console.
std::unique_lock<std::recursive_timed_mutex> end_interrupted_run(std::span<const int> fds,
                                                                 std::chrono::milliseconds limit,
                                                                 std::chrono::steady_clock::time_point done_by);

// Points each descriptor of `fds` at the null device (/dev/null, NUL).
void point_at_null(std::span<const int> fds) noexcept;
}  // namespace detail

}  // namespace runner::platform
