// What bounds a tool run costs and holds: 1 MiB of input to a tool that
// exits without reading it, against one that reads it, in Google Benchmark;
// and, with --zero SECONDS, one run of a tool that copies /dev/zero to its
// standard output until the run's limit, for GNU time's peak resident set
// (bench/tool_bounds prints both).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runner/check.hpp"
#include "tests/support/hook_run.hpp"

namespace {

vell_testing::ToolRunSpec shell(const char* script, std::string input) {
    vell_testing::ToolRunSpec spec;
    spec.args = {"-c", script};
    spec.input = std::move(input);
    spec.spawn_failure = "failed to spawn";
    spec.wait_failure = "failed to wait";
    spec.write_failure = "failed to write";
    return spec;
}

void BM_MiBToToolThatExitsWithoutReading(benchmark::State& state) {
    const vell_testing::ToolRunSpec spec = shell("exit 0", std::string(1 << 20, 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(vell_testing::run_tool("/bin/sh", spec).exit_code);
}
BENCHMARK(BM_MiBToToolThatExitsWithoutReading)->Unit(benchmark::kMillisecond);

void BM_MiBToToolThatReadsIt(benchmark::State& state) {
    const vell_testing::ToolRunSpec spec = shell("exec cat >/dev/null", std::string(1 << 20, 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(vell_testing::run_tool("/bin/sh", spec).exit_code);
}
BENCHMARK(BM_MiBToToolThatReadsIt)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--zero") {
        ::setenv("VELL_TEST_TOOL_TIMEOUT", argv[2], 1);
        try {
            (void)vell_testing::run_tool("/bin/sh", shell("exec cat /dev/zero", ""));
            std::puts("the run ended without a failure");
            return 1;
        } catch (const runner::TestFailure& f) {
            std::printf("%s\n", f.message().c_str());
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
