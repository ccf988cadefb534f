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
#include "tests/support/repro_script.hpp"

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
};

struct RunOptions {
    // Each step said in the home's run log above its runs' transcripts, and
    // what a repro script needs recorded in `repro`.
    bool show = false;
    hook_chain::ReproCase* repro = nullptr;
    // Called with the failure while the home still exists (its run log
    // open): a failure raised here shows the transcripts above it.
    std::function<void(const Failure&)> on_failure;
};

// Runs `sequence` and stops at the first step that breaks a rule.
Outcome run_sequence(const Sequence& sequence, const RunOptions& options = {});

}  // namespace hook_model
