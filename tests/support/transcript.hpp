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

namespace hook_chain {

// What one run of the tool did, for its transcript.
struct RunRecord {
    std::string program;
    std::vector<std::string> args;
    runner::platform::EnvOverrides env;  // the variables the suite set
    std::string input;
    // How the run ended when it did not exit by itself or could not be read
    // to its end ("could not be started: ...", "killed at its time limit of
    // 30 s"); empty when it exited.
    std::string trouble;
    std::optional<int> exit_code;  // when the tool's exit was seen
    std::chrono::steady_clock::duration took{};
    bool outputs_read = false;  // whether there are outputs to show
    // The first part of each output (at least what a transcript shows), and
    // how many bytes the tool wrote to it in all.
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint64_t stdout_size = 0;
    std::uint64_t stderr_size = 0;
};

// How much of each output a transcript shows.
inline constexpr std::size_t kTranscriptOutputBytes = 4096;

// `text` as one word of a POSIX shell: as it stands when it holds only
// characters no shell treats specially, else in single quotes.
std::string shell_word(std::string_view text);

// The transcript of a run: a command line that repeats it in a POSIX shell
// (standard input through printf, exactly as the suite wrote it; the
// suite's variables before the program), how it ended and how long it took,
// and the start of each output, decoded, with a cut said as such. Every
// line of its own ends in a line feed; each begins with "[tool run] ".
std::string transcript(const RunRecord& run);

// The transcripts of the tool runs against each live fixture home, kept
// until the home's owner closes its log: a case that fails shows them (see
// FixtureHome); one that passes shows nothing. Safe from any thread.
void open_run_log(const std::filesystem::path& home);
// Adds to the home's log; with no log open for `home`, prints at once.
void add_to_run_log(const std::filesystem::path& home, std::string text);
// The log's text, in the order of the runs, and its end.
std::string close_run_log(const std::filesystem::path& home);

// Whether VELL_TEST_KEEP_HOME asks that a failed case's home be kept ("1").
bool keep_failed_homes();

}  // namespace hook_chain
