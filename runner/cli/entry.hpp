#pragma once

#include <span>
#include <string>

#include "runner/cli/parse.hpp"
#include "runner/registry.hpp"

namespace runner {

// The process entry of a suite: parses the command line and the runner's
// settings, then prints the help, lists or runs `entries`, and returns the
// exit status (0 when every selected test passed, or after a listing or the
// help; 101 otherwise). Command-line mistakes and output errors go to
// standard error as "error: " and a message. Malformed settings and other
// fatal errors end the process with status 101 from inside; so does a run
// that stopped with tests still running, once its output is flushed, so that
// they never race static destructors.
//
//     int main(int argc, char** argv) { return runner::test_main(argc, argv, runner::registry()); }
int test_main(int argc, const char* const* argv, std::span<const TestDescriptor> entries);

namespace detail {
// The same with the arguments (program path first) and the settings given.
int test_main_with(std::span<const std::string> args, std::span<const TestDescriptor> entries,
                   const cli::Settings& settings);
}  // namespace detail

}  // namespace runner
