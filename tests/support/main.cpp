// The suite's entry: the runner's command line over the registered cases.
#include "runner/cli/entry.hpp"
#include "runner/registry.hpp"

int main(int argc, char** argv) { return runner::test_main(argc, argv, runner::registry()); }
