// The fault table's programs run the model suite with one seed, without
// groups of runs at once and without shrinking, so that what each failpoint
// makes it report never depends on timing; settings of the caller's own
// still win.
#include <cstdlib>

#include "runner/platform/test_support.hpp"

namespace {

const bool seeded = [] {
    if (std::getenv("VELL_TEST_MODEL_SEED") == nullptr) runner::test_support::set_env("VELL_TEST_MODEL_SEED", "0x5eed");
    if (std::getenv("VELL_TEST_MODEL_GROUPS") == nullptr) runner::test_support::set_env("VELL_TEST_MODEL_GROUPS", "0");
    if (std::getenv("VELL_TEST_MODEL_SHRINK") == nullptr) runner::test_support::set_env("VELL_TEST_MODEL_SHRINK", "0");
    return true;
}();

}  // namespace
