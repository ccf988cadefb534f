// The suite's entry: the runner's command line over the registered cases.
#include "runner/cli/entry.hpp"
#include "runner/registry.hpp"
#include "tests/support/suite_program.hpp"

int main(int argc, char** argv) {
    if (argc > 0) vell_testing::set_suite_program(argv[0]);
    return runner::test_main(argc, argv, runner::registry());
}
