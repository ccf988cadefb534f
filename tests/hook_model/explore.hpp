#pragma once

// What the model suite's cases do: generated sequences by the settings, and
// the regression sequences kept in tests/hook_model/regressions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/hook_model/generate.hpp"
#include "tests/hook_model/run.hpp"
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
//   VELL_TEST_MODEL_KILL_EVERY 1: each kill step of a short sequence tries
//                              every k in turn (sweep_kills), not only the one drawn
// A value that is not one raises a setup failure naming the variable.
struct ModelSettings {
    std::uint64_t seed = 0;
    std::uint64_t sequences = 0;
    std::optional<std::uint64_t> index;
    GenerateOptions generate;
    bool shrink = true;
    bool kill_every = false;
    std::string fault_steps;  // VELL_TEST_MODEL_FAULT_STEPS as given, when set
};
inline constexpr std::uint64_t kDefaultSequences = 80;
ModelSettings model_settings();

// Every k in turn, for each kill step (Command::kills) of a sequence of at
// most kSweptSteps steps: the sequence is run with that step's k = 1, 2, ...
// until a run reaches its end before its k-th call of the kind (it was not
// killed), kMostK at most, and judged each time; the first variant that
// fails ends the sweep. Where strace cannot trace, k is the kill's moment in
// milliseconds (tool_kill.hpp), and the sweep tries a series of moments
// (next_kill), kLatestMoment at most, until the run ends before one.
inline constexpr std::size_t kSweptSteps = 16;
inline constexpr std::int64_t kMostK = 64;
inline constexpr std::int64_t kLatestMoment = 1000;
// The k a sweep tries after `k`: the next call, or a moment a quarter later
// (1, 2, ... 8, 10, 12, 15, ...: a run under an emulator takes a while).
std::int64_t next_kill(std::int64_t k, bool at_call);
struct KillSweep {
    // Each kill step swept: its index and the k tried, in order.
    std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> tried;
    std::size_t runs = 0;  // sequences run
    // The first variant that failed (breaking `rule` when one was given),
    // with the rule it broke.
    std::optional<Sequence> failing;
    std::optional<Outcome> outcome;  // its outcome
    std::string rule;
};
// `most_runs` bounds the sequences it runs in all.
KillSweep sweep_kills(const Sequence& sequence, const std::string& rule = "", std::size_t most_runs = 1024);
// How the run kills, as its report says: at a call or at a moment, and with
// VELL_TEST_MODEL_KILL_EVERY=1 how every k is tried.
std::string kill_mode_report(bool kill_every);

// The indices of the generated sequences that case `part` of `parts` runs:
// those that are `part` modulo `parts` below the count, or with
// VELL_TEST_MODEL_INDEX that one alone, in every case.
std::vector<std::uint64_t> sequence_indices(std::size_t part, std::size_t parts, const ModelSettings& settings);

// The line that replays generated sequence `index` in case `case_name`:
// every setting that shaped it (VELL_FAULT and VELL_CHOICE when set, the
// seed, the index, CONTROLS=0, GROUPS=0, HELD, FAULT_STEPS and KILL_EVERY=1
// when set) and the program that runs.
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

// Judges `sequence` (with `kill_every`, also by sweep_kills); when it fails,
// shrinks it (unless `shrink_it` is false; with `kill_every` each candidate
// that passes as it stands is swept too, and the shrunk sequence keeps the
// k that failed), runs the result once more with its transcripts and a
// repro script, and ends the case with a report that begins with `origin`
// and gives `replay`. A sequence that passes adds its steps and runs to
// `passed`, when given (the runs of its sweep too, and how many kill steps
// were swept).
struct Judged {
    std::size_t steps = 0;
    std::size_t runs = 0;
    std::size_t swept_kills = 0;  // kill steps whose every k was tried
    std::size_t swept_runs = 0;   // sequences run by those sweeps
};
void judge_sequence(const Sequence& sequence, const std::string& origin, const std::string& replay, bool shrink_it,
                    Judged* passed, bool kill_every = false);

}  // namespace hook_model
