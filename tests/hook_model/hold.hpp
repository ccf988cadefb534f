#pragma once

// Holding a run of the tool at a chosen call, so that the runs of a group
// interleave the same way every time they are made: strace's delay
// injection (-e inject=SYSCALL:delay_enter=USEC:when=K), which works with
// any vell. A hold is the text of one or more inject= specifications,
// separated by ';', as a step of a group writes it (Step::hold).

#include <string>
#include <vector>

namespace hook_model {

// The words that run the tool held as `hold` says (strace and its options,
// then the tool and its arguments), or none, with why in `why`, where strace
// cannot trace here (not installed, or tracing is not allowed).
std::vector<std::string> hold_words(const std::string& hold, std::string& why);

// Whether `hold` is a hold this suite writes: SYSCALL:delay_enter=N or
// delay_exit=N, then :when=K or K+ , one or more separated by ';'.
bool valid_hold(const std::string& hold);

// Holds for the runs of a group: a start delayed by `usec`, and the call a
// run is held at.
std::string start_hold(long usec);

}  // namespace hook_model
