#pragma once

// Generated command sequences: sequence `index` of a run with seed `seed` is
// the same on every system, so a printed seed and index replay it exactly.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
    // How many groups in a hundred are held (one run held at a call, the
    // others started a little later: Step::hold), VELL_TEST_MODEL_HELD.
    unsigned held_percent = 35;
};

Sequence generate_sequence(std::uint64_t seed, std::uint64_t index, const GenerateOptions& options = {});

// The generator's state while it draws one sequence, and what a command's
// Command::generate draws from: texts, ids, sessions and time stamps of the
// classes the suite must reach, and the agents, perches and sessions of the
// sequence so far.
class Draw {
public:
    Draw(std::uint64_t seed, const GenerateOptions& options);

    // The sequence: its agents and sessions, a perch, then commands drawn by
    // their weights.
    Sequence sequence();

    Prng& rng() { return rng_; }
    const GenerateOptions& options() const { return options_; }
    const std::string& pick(const std::vector<std::string>& from) { return from[rng_.below(from.size())]; }

    // A text of `length` characters drawn from a few classes chosen for it.
    std::string text(std::size_t length, bool with_specials);
    // A body: empty, short, long or tens of KiB, now and then one drawn before.
    std::string body();
    // A body for deliver, which takes one line feed off the end of its input.
    std::string deliver_body();
    // Now and then one of the sequence's agents with a perch, other than
    // `recipient` where there is another.
    std::string sender(const std::string& recipient = {});
    // created and ttl of a seeded row: long ago, just now, in the future, in
    // seconds or milliseconds, a time to live passed by a clear margin or far
    // from it.
    void seed_time(Step& step);
    // A perch step for `id`: its first, or made again with a new session.
    Step perch(const std::string& id);
    // The session of a hook: one a perch holds, one none holds, or (once a
    // perch was made again) the session it held before.
    std::string held_session();

    const std::vector<std::string>& agents() const { return ids_; }
    const std::vector<std::string>& perched() const { return perched_; }
    const std::string& session_of(const std::string& id) { return session_of_[id]; }
    // Ids that name no perch directory.
    const std::vector<std::string>& invalid_ids() const { return invalid_; }

private:
    std::string agent_id();
    std::string session_id();

    Prng rng_;
    GenerateOptions options_;
    std::vector<std::string> controls_;
    std::vector<std::string> bodies_;
    std::vector<std::string> agent_ids_;
    std::vector<std::string> sessions_;
    std::vector<std::string> ids_;
    std::map<std::string, std::string> session_of_;
    std::vector<std::string> unheld_;
    std::vector<std::string> invalid_;
    std::vector<std::string> perched_;
    std::vector<std::string> stale_;  // sessions a perch held before it was made again
};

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
