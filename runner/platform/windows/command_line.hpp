#pragma once

// The text rules of starting a Windows process, kept free of system calls so
// that they build, and are tested, on every system.

#include <string>
#include <string_view>
#include <vector>

#include "runner/platform/process.hpp"

namespace runner::platform::windows {

// One argument as the command line carries it, so that the C runtime's
// parser (and CommandLineToArgvW) gives back exactly `argument`: left bare
// when it is not empty and holds no blank, tab, line feed, vertical tab or
// double quote; otherwise in double quotes, with each quote escaped by a
// backslash and the backslashes in front of a quote, or of the closing one,
// doubled.
std::string quote_argument(std::string_view argument);

// The program and the arguments, each quoted, joined by single spaces.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// The inherited "NAME=value" entries with `env` added or replacing by name.
// Names compare ignoring the case of ASCII letters, as Windows compares them;
// when a name is given more than once, the last value wins. Entries whose
// name starts with '=' (the drive current directories) are names up to the
// second '='.
std::vector<std::string> merged_environment(const std::vector<std::string>& inherited, const EnvOverrides& env);

}  // namespace runner::platform::windows
