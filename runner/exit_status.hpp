#pragma once

namespace runner {

// The suite's exit statuses: every selected test passed (or a listing or the
// help was printed), or anything else: a failed test, a command-line mistake,
// an output error, a fatal runner error.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 101;

}  // namespace runner
