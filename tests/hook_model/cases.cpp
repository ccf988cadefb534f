// The model suite: generated command sequences against vell, each step judged
// by the model of the contract (contract.cpp), a failure shrunk to a small
// sequence with its seed, transcripts and a repro script; and first the
// regression sequences, failures found before, kept in regressions/.

#include "runner/registry.hpp"
#include "tests/hook_model/explore.hpp"

RUNNER_TEST(model_generated_sequences_1) { hook_model::run_generated(0, 2, "model_generated_sequences_1"); }

RUNNER_TEST(model_generated_sequences_2) { hook_model::run_generated(1, 2, "model_generated_sequences_2"); }

RUNNER_TEST(model_regression_sequences) { hook_model::run_regressions(); }
