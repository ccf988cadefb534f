#pragma once

// The suite program that runs, for the lines a failure prints to run it
// again: main records the path it was started by.

#include <string>
#include <string_view>

namespace vell_testing {

// Records `argv0`, made absolute when it names a directory (a bare name was
// found on PATH and stays as it is).
void set_suite_program(std::string_view argv0);

// The path recorded; `fallback` when main recorded none (a test program of
// the suite's own parts).
std::string suite_program(std::string_view fallback);

// `word` as one word of a POSIX shell line: as it is when it holds only
// letters, digits and _ . / - + = : , @ %, else in single quotes.
std::string shell_word(std::string_view word);

}  // namespace vell_testing
