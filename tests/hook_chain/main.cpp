// The suite's entry: runs every registered case through the console run with
// the default configuration (all cases, pretty report, colour when output is
// a terminal, one worker slot per available processor).
#include <cstdio>

#include "runner/capture.hpp"
#include "runner/console.hpp"
#include "runner/registry.hpp"

int main() {
    const runner::RunConfig config;
    runner::install_capture_hooks();
    auto verdict = runner::console_run(config, runner::registry());
    runner::remove_capture_hooks();
    if (!verdict) {
        std::fprintf(stderr, "error: io error when listing tests: %s\n", verdict.error().describe().c_str());
        return 101;
    }
    return verdict.value() ? 0 : 101;
}
