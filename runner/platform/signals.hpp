#pragma once

namespace runner::platform {

// Makes SIGINT, SIGTERM and SIGHUP end the process cleanly: they are blocked
// in the calling thread, and so in every thread started after it, and one
// watcher thread waits for them. On the first, the watcher lets a second of
// the same kind kill the process at once, sends standard output and standard
// error to /dev/null (the reports of tests cut short are noise), sweeps the
// live resources
// (children killed and reaped, temporary trees removed; nothing new can be
// made from then on, so no new test gets going) and then dies by that same
// signal. Nothing runs in a signal handler.
//
// Call it once, from the main thread, before any other thread starts. Child
// processes start with an empty signal mask (see ChildProcess), so they still
// receive these signals.
void watch_interrupt_signals();

}  // namespace runner::platform
