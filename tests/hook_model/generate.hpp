#pragma once

// Generated command sequences: sequence `index` of a run with seed `seed` is
// the same on every system, so a printed seed and index replay it exactly.

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/hook_model/sequence.hpp"

namespace hook_model {

// xoshiro256**, seeded through SplitMix64: small, fast, the same numbers on
// every compiler and system (the standard library's distributions are not).
class Prng {
public:
    explicit Prng(std::uint64_t seed);
    std::uint64_t next();
    // A number in [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound);
    // A number in [low, high].
    std::int64_t between(std::int64_t low, std::int64_t high);
    // True with probability percent / 100.
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t s_[4];
};

std::uint64_t splitmix64(std::uint64_t& state);

// The seed of sequence `index` of a run seeded `seed`.
std::uint64_t sequence_seed(std::uint64_t seed, std::uint64_t index);

struct GenerateOptions {
    // Control characters (other than tab and line feed), carriage returns
    // and the noncharacters U+FFFE and U+FFFF in bodies and ids
    // (VELL_TEST_MODEL_CONTROLS=0 leaves them out, for a tool that cannot
    // carry them yet).
    bool control_characters = true;
    // Groups of runs at once. Off where what a fault makes the suite report
    // must not depend on timing (the fault table's runs).
    bool groups = true;
};

Sequence generate_sequence(std::uint64_t seed, std::uint64_t index, const GenerateOptions& options = {});

// Whether `id` can be an agent's perch on every system the suite runs on:
// not empty, no path separator or character Windows refuses in a name, no
// leading dot, dash or space, no trailing dot or space, not a name Windows
// reserves for a device.
bool valid_agent_id(std::string_view id);

// Whether two agent ids name the same directory on a system that ignores
// letter case.
bool same_directory(std::string_view a, std::string_view b);

// Whether every step of `sequence` can run: seeds and inbox files only into
// perches made before them, perches with valid ids that are not the same
// directory as another's, deliver bodies that do not end in a line break,
// groups of delivers and checks.
bool runnable(const Sequence& sequence);

}  // namespace hook_model
