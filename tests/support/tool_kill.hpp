#pragma once

// Kills of a run of the tool at its file-system calls: SIGKILL at the k-th
// call of a kind, by strace's fault injection (strace -f -e
// inject=CALL:signal=KILL:when=K). Where strace is missing or cannot attach
// (ptrace refused, as in many containers, and on Windows) the tool is killed
// at a moment instead, k milliseconds after its start; the run's transcript
// and kill_mode_text() say which it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hook_run.hpp"

namespace vell_testing {

// The calls a kill may be placed at: what the tool itself calls and what
// SQLite calls for it.
const std::vector<std::string>& kill_calls();
bool is_kill_call(std::string_view call);

enum class KillMode { at_call, at_moment };

// Whether strace can trace here, asked once (a run of strace on a program
// that exits at once).
KillMode kill_mode();
// "at its k-th call (strace)" or "at a moment (no strace or ptrace here)".
std::string kill_mode_text(KillMode mode);

// The fault of a run killed at its k-th `call` (k >= 1).
RunFault kill_at_call(const std::string& call, std::int64_t k);

}  // namespace vell_testing
