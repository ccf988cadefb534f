#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/platform/process.hpp"

namespace vell_testing {

// What one run of the tool did, for its transcript.
struct RunRecord {
    std::vector<std::string> wrapper;  // what ran the tool, before its path (ToolWrapper, or a kill's strace)
    std::string note;                  // said after the command line
    std::string program;
    std::vector<std::string> args;
    runner::platform::EnvOverrides env;  // the variables the suite set
    std::string input;
    // How the run ended when it did not exit by itself or could not be read
    // to its end ("could not be started: ...", "killed at its time limit of
    // 30 s"); empty when it exited.
    std::string trouble;
    // What the suite did to the run besides (RunFault), also said in
    // `trouble`: its host read this many bytes of standard output and went
    // away, it was killed this long after its start.
    std::string fault;
    std::optional<std::size_t> stdout_reader_bytes;
    std::optional<std::chrono::milliseconds> kill_after;
    std::optional<int> exit_code;  // when the tool's exit was seen
    std::chrono::steady_clock::duration took{};
    bool outputs_read = false;  // whether there are outputs to show
    // The first part of each output (at least what a transcript shows), and
    // how many bytes the tool wrote to it in all (0: just the bytes held).
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_size = 0;
    std::uint64_t stderr_size = 0;
};

// How much of each output a transcript shows.
inline constexpr std::size_t kTranscriptOutputBytes = 4096;

// The transcript of a run: a `$` line that repeats it when pasted into a
// POSIX shell (the suite's variables before the program; standard input
// through printf, byte for byte; a word holding what is not plain text is
// written by printf too, so the line stays one line and holds only what a
// terminal shows as it is), how it ended and how long it took, and the start
// of each output. Every line, its own and the tool's, begins with
// "[tool run] " and ends in a line feed; a line of an output follows
// "[tool run] stdout| " (or stderr; an empty one is "[tool run] stdout|"),
// a prefix none of the suite's own lines has, so no line the tool writes
// reads as one of the suite's. What the tool wrote is shown escaped: plain UTF-8
// text and tabs as they are; a backslash as \\, NUL as \0, a carriage
// return as \r; any other control character (C0, DEL, C1), a line or
// paragraph separator, a bidirectional control, U+FFFE, U+FFFF and each byte
// of an ill-formed sequence as \xHH, byte by byte. A cut, never inside a
// character, and a missing last line feed are said as such.
std::string transcript(const RunRecord& run);

// An output of the tool on one line, for a failure message: its first
// `limit` bytes at most, escaped as in a transcript, a line feed as \n and a
// double quote as \", in double quotes, followed by "... (N bytes in all)"
// when cut.
std::string quoted_output(std::string_view bytes, std::size_t limit);


}  // namespace vell_testing
