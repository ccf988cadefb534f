#pragma once

#include <chrono>
#include <cstddef>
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
    std::string stdout_bytes;
    std::string stderr_bytes;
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

// The limit for each run of the tool that VELL_TEST_TOOL_TIMEOUT sets, in
// seconds: none when it is unset or empty. Raises a setup failure naming the
// variable when its value is not a positive number.
std::optional<double> tool_time_limit();
// A limit as a transcript and a failure say it: "30", "0.5".
std::string seconds_text(double seconds);

}  // namespace hook_chain
