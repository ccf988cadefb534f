#pragma once

// The process's environment and arguments as UTF-8 text and paths (on
// Windows read through the UTF-16 calls, never the ANSI code page).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell::platform {

// The value of the variable `name` as UTF-8 text; nullopt when it is unset
// or empty.
std::optional<std::string> env_text(const char* name);

// The value of the variable `name` as a path; nullopt when unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The user's home: $HOME; on Windows, where HOME is rarely set, else
// %USERPROFILE%. Nullopt when there is none.
std::optional<std::filesystem::path> home_directory();

// The program's arguments after its name, as UTF-8 text.
std::vector<std::string> arguments(int argc, char** argv);

// This process's id, for names no other process picks at the same moment.
unsigned long process_id();

// Puts the standard streams in binary mode (Windows: no CR before each LF,
// no end of input at ^Z), so that every byte in and out is as on POSIX.
void binary_standard_streams();

// A reader that went away makes a write fail instead of ending the process
// (POSIX: SIGPIPE is ignored; Windows reports the failed write anyway).
void survive_broken_pipes();

// Writes `size` bytes to standard output at once, past every buffer of the
// C and C++ libraries, going on after an interrupted or short write; returns
// how many the system took before a write failed: all of them when none did,
// 0 only when none of them can have reached a reader. An output that is
// full for now (a non-blocking pipe whose reader has not caught up: EAGAIN
// on POSIX, a write of nothing on Windows) is waited for, and writing goes
// on once the reader makes room; only when it makes none for `wait_limit`
// does the write fail there.
std::size_t write_standard_output(const char* data, std::size_t size, std::chrono::milliseconds wait_limit);

}  // namespace vell::platform
