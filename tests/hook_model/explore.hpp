#pragma once

// What the model suite's cases do: generated sequences by the settings, and
// the regression sequences kept in tests/hook_model/regressions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/hook_model/generate.hpp"
#include "tests/hook_model/sequence.hpp"

namespace hook_model {

// The settings, from the environment:
//   VELL_TEST_MODEL_SEED       the run's seed (decimal, or hexadecimal after 0x);
//                              unset: a fresh one for each run
//   VELL_TEST_MODEL_SEQUENCES  how many sequences a run generates (split
//                              over the generated cases); default kDefaultSequences
//   VELL_TEST_MODEL_INDEX      only this sequence of the seed, in each generated case (replaying a failure)
//   VELL_TEST_MODEL_CONTROLS   0: no control characters in bodies and ids
//   VELL_TEST_MODEL_SHRINK     0: report a failing sequence as it was found
//   VELL_TEST_MODEL_GROUPS     0: no groups of runs at once
// A value that is not one raises a setup failure naming the variable.
struct ModelSettings {
    std::uint64_t seed = 0;
    std::uint64_t sequences = 0;
    std::optional<std::uint64_t> index;
    GenerateOptions generate;
    bool shrink = true;
};
inline constexpr std::uint64_t kDefaultSequences = 80;
ModelSettings model_settings();

// The indices of the generated sequences that case `part` of `parts` runs:
// those that are `part` modulo `parts` below the count, or with
// VELL_TEST_MODEL_INDEX that one alone, in every case.
std::vector<std::uint64_t> sequence_indices(std::size_t part, std::size_t parts, const ModelSettings& settings);

// The line that replays generated sequence `index` in case `case_name`:
// every setting that shaped it (VELL_FAULT and VELL_CHOICE when set, the
// seed, the index, CONTROLS=0 and GROUPS=0 when set) and the program that runs.
std::string replay_line(const ModelSettings& settings, std::uint64_t index, std::string_view case_name);

// Runs the generated sequences of sequence_indices(part, parts); the
// first that fails is shrunk and ends the case with its report.
void run_generated(std::size_t part, std::size_t parts, std::string_view case_name);

// Replays every regression sequence, in name order; the first that fails
// ends the case with its report.
void run_regressions();

// A kept sequence: its file name and its text.
struct RegressionFile {
    const char* name;
    std::string_view text;
};
// The regression sequences built into this program, in name order.
std::size_t regression_count();
RegressionFile regression_file(std::size_t i);

// Judges `sequence`; when it fails, shrinks it (unless `shrink_it` is false),
// runs the result once more with its transcripts and a repro script, and
// ends the case with a report that begins with `origin` and gives `replay`.
// A sequence that passes adds its steps and runs to `passed`, when given.
struct Outcome;
void judge_sequence(const Sequence& sequence, const std::string& origin, const std::string& replay, bool shrink_it,
                    Outcome* passed);

}  // namespace hook_model
