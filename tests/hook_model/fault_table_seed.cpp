// The fault table's programs run the model suite with one seed, without
// groups of runs at once and without shrinking, so that what each failpoint
// makes it report never depends on timing; settings of the caller's own
// still win. The table records of each failure the rule that caught the
// fault (model_generated_sequences_1 "breaks the rule check_exits_0"), not
// which sequence, file or step it was: a change of the generator, or a new
// command, moves those without changing what the model catches.
#include <cstdlib>
#include <string>

#include "runner/platform/test_support.hpp"
#include "tests/support/fault_table.hpp"

namespace {

// "generated sequence 3 of seed ... breaks the rule R at step 5 of 5; ..."
// and "regression sequence F.seq breaks the rule R at step 2 of 2; ..." both
// come to "breaks the rule R"; any other message stays whole.
std::string rule_caught(const std::string& message) {
    const std::string breaks = " breaks the rule ";
    const std::size_t at = message.find(breaks);
    if (at == std::string::npos) return message;
    const std::size_t rule = at + breaks.size();
    const std::size_t end = message.find_first_of(" ;", rule);
    return "breaks the rule " + message.substr(rule, end == std::string::npos ? std::string::npos : end - rule);
}

const bool seeded = [] {
    if (std::getenv("VELL_TEST_MODEL_SEED") == nullptr) runner::test_support::set_env("VELL_TEST_MODEL_SEED", "0x5eed");
    if (std::getenv("VELL_TEST_MODEL_GROUPS") == nullptr) runner::test_support::set_env("VELL_TEST_MODEL_GROUPS", "0");
    if (std::getenv("VELL_TEST_MODEL_SHRINK") == nullptr) runner::test_support::set_env("VELL_TEST_MODEL_SHRINK", "0");
    hook_chain::set_failure_entry(rule_caught);
    return true;
}();

}  // namespace
