#pragma once

namespace runner::platform {

// Readies the process's standard streams for a run, once, before anything
// is written or opened:
// - a standard descriptor that is closed would be handed out again by the
//   next open or pipe, and reports would land in a spool file or a tool's
//   input: each closed one is taken by the null device opened for reading
//   only, so writes to it still fail and are reported as output errors;
// - output errors are reported and end the run with status 101: a closed
//   pipe must not kill the process before it can clean up (POSIX: SIGPIPE is
//   ignored; the tools the run starts get it back at its default);
// - on Windows the three are put in binary mode, so that every report is the
//   same bytes as on POSIX (line feeds, no carriage returns).
void prepare_standard_streams();

}  // namespace runner::platform
