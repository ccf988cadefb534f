// What a step of the model suite costs against its necessary work, the runs
// of the tool it makes: one sequence (a perch, a seeded row, a deliver, a
// hook-check, a hook-idle, a second hook-check) run and judged by the model,
// next to the same tool runs made bare in a fresh home; and the model's
// judging alone, on a sound observation, without any run.
//
//     bench_model_step [Google Benchmark arguments...]

#include <benchmark/benchmark.h>

#include "tests/hook_model/contract.hpp"
#include "tests/hook_model/run.hpp"
#include "tests/hook_model/sequence.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/spool.hpp"

namespace {

const char* const kSequence =
    "perch agent=\"bench-agent\" session=\"bench-session\"\n"
    "seed agent=\"bench-agent\" from=\"friend\" body=\"seeded, caf\\u00e9 \\ud83d\\ude80\" created=0 ttl=0\n"
    "deliver to=\"bench-agent\" from=\"friend\" body=\"delivered, na\\u00efve & <ok>\"\n"
    "check session=\"bench-session\"\n"
    "idle session=\"bench-session\"\n"
    "check session=\"bench-session\"\n";

// The sequence through the model suite: fresh home, runs, observation after
// each step, the rules.
void BM_model_sequence(benchmark::State& state) {
    const hook_model::Sequence sequence = hook_model::parse_sequence(kSequence);
    std::size_t runs = 0;
    for (auto _ : state) {
        const hook_model::Outcome outcome = hook_model::run_sequence(sequence);
        if (outcome.failure) state.SkipWithError("the sequence failed");
        runs += outcome.runs;
    }
    state.counters["steps"] = benchmark::Counter(static_cast<double>(sequence.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tool_runs"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_model_sequence)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Its necessary work: the same home, row and tool runs, nothing judged.
void BM_bare_tool_runs(benchmark::State& state) {
    std::size_t runs = 0;
    for (auto _ : state) {
        vell_testing::FixtureHome home = vell_testing::create_fixture_home();
        const auto perch = vell_testing::create_perch(home.path(), "bench-agent", "bench-session");
        vell_testing::seed_spool_message(perch, "friend", "seeded, caf\xC3\xA9 \xF0\x9F\x9A\x80", 0, 0);
        benchmark::DoNotOptimize(vell_testing::run_deliver(home.path(), "bench-agent", "friend", "delivered, na\xC3\xAFve & <ok>\n"));
        benchmark::DoNotOptimize(vell_testing::run_hook_check(home.path(), "bench-session"));
        benchmark::DoNotOptimize(vell_testing::run_hook_idle(home.path(), "bench-session"));
        benchmark::DoNotOptimize(vell_testing::run_hook_check(home.path(), "bench-session"));
        runs += 4;
    }
    state.counters["tool_runs"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_bare_tool_runs)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The rules alone: a deliver and a hook-check judged on what a sound tool
// shows, no run and no file system.
void BM_model_judging(benchmark::State& state) {
    using namespace hook_model;
    const Clock clock{1800000000, 1800000000000, 1800000000000000000};
    const Sequence sequence = parse_sequence(kSequence);
    Seen perched;
    PerchSeen p;
    p.exists = true;
    perched.perches["bench-agent"] = p;
    for (auto _ : state) {
        Model model;
        model.apply(0, sequence[0], clock, perched);
        Seen delivered = perched;
        delivered.runs = {{0, "", ""}};
        delivered.perches["bench-agent"].has_messages = true;
        benchmark::DoNotOptimize(model.apply(2, sequence[2], clock, delivered));
        Seen checked = perched;
        checked.runs = {{0,
                         "{\"hookSpecificOutput\":{\"additionalContext\":\"<vell_messages><message from=\\\"friend\\\">"
                         "delivered, na\xC3\xAFve &amp; &lt;ok&gt;</message></vell_messages>\"}}\n",
                         ""}};
        checked.session_cache = "{\"bench-session\":\"bench-agent\"}";
        benchmark::DoNotOptimize(model.apply(3, sequence[3], clock, checked));
    }
    state.counters["steps"] = benchmark::Counter(3, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_model_judging)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
