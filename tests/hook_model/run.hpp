#pragma once

// Runs a command sequence against the tool in a fresh home, observing the
// home after each step and judging it with the model.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "tests/hook_model/contract.hpp"
#include "tests/hook_model/sequence.hpp"

namespace hook_model {

// The first step that broke a rule (or whose run could not be made: rule
// "tool_run"), 0-based, and the rules it broke.
struct Failure {
    std::size_t step = 0;
    std::vector<Violation> violations;
};

struct Outcome {
    std::optional<Failure> failure;
    std::size_t steps = 0;  // steps run
    std::size_t runs = 0;   // runs of the tool made
    // For each step run: whether its first run was killed by its fault (a
    // kill step whose k came before the run's end).
    std::vector<bool> killed;
};

struct RunOptions {
    // What the model expected said in the repro script of the home's runs.
    bool show = false;
    // Called with the failure while the home still exists: a failure raised
    // here leaves through the home, which prints the transcripts of its runs
    // and writes their repro script.
    std::function<void(const Failure&)> on_failure;
};

// Runs `sequence` and stops at the first step that breaks a rule.
Outcome run_sequence(const Sequence& sequence, const RunOptions& options = {});

}  // namespace hook_model
