// The fault table's programs run the model suite with one seed, without
// groups of runs at once and without shrinking, so that what each failpoint
// makes it report never depends on timing; settings of the caller's own
// still win. The table records of each failure the rule that caught the
// fault (model_generated_sequences_1 "breaks the rule check_exits_0"), not
// which sequence, file or step it was: a change of the generator, or a new
// command, moves those without changing what the model catches.
#include <cstdlib>
#include <set>
#include <string>

#include "runner/platform/test_support.hpp"
#include "tests/support/fault_table.hpp"
#include "tests/support/tool_kill.hpp"

namespace {

// Whether this tree is built with a sanitizer: its tool then makes other
// calls than the plain build's (a dynamic loader, a sanitizer's runtime), so
// the k-th call of a kind is another call there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELL_SANITIZED_TREE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELL_SANITIZED_TREE 1
#endif
#ifdef VELL_SANITIZED_TREE
constexpr bool kSanitizedTree = true;
#else
constexpr bool kSanitizedTree = false;
#endif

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
    // Host faults and kills are shown by what the platform offers (a kill at
    // a chosen call through strace, or at a moment): the generated cases
    // leave them out here, so that what they report is the same on every
    // machine; the regression sequences still hold them.
    if (std::getenv("VELL_TEST_MODEL_FAULT_STEPS") == nullptr)
        runner::test_support::set_env("VELL_TEST_MODEL_FAULT_STEPS", "0");
    vell_testing::set_failure_entry(rule_caught);
    vell_testing::set_fault_skip([](const std::string& fault) {
        // What only a kill at a chosen call shows: a kill at a moment mostly
        // misses the call, so the row cannot hold where strace cannot trace.
        static const std::set<std::string> at_a_call = {"cache-written-in-place", "check-claim-never-recovered",
                                                        "deliver-two-commits-in-one-turn",
                                                        "deliver-writes-in-two-steps"};
        if (at_a_call.count(fault) == 0) return std::string();
        if (vell_testing::kill_mode() != vell_testing::KillMode::at_call)
            return "VELL_FAULT=" + fault + " is shown only by a kill at a chosen call, and this machine kills " +
                   vell_testing::kill_mode_text(vell_testing::KillMode::at_moment);
        if (kSanitizedTree)
            return "VELL_FAULT=" + fault + " is shown by a kill at the plain tool's k-th call, and a sanitizer "
                   "build's tool makes other calls";
        return std::string();
    });
    return true;
}();

}  // namespace
