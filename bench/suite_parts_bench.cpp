// Where the suite's own time per case goes, in process: the fixture home, the
// spool helpers, the plumbing of one tool run, the worker thread, the output
// capture and one report line; and each whole case against the real tool.
// Every part comes with the least a program needs for the same effect, so the
// difference is what the suite adds.
//
//     bench_suite_parts FLOOR [Google Benchmark arguments...]
//
// FLOOR is a program that reads its standard input and exits 0 (the static
// floor program); the tool-run benchmarks start it instead of the tool, so
// that they time the suite's plumbing, not the tool.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bare_run.hpp"
#include "runner/capture.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/thread.hpp"
#include "runner/records.hpp"
#include "runner/registry.hpp"
#include "runner/reporters/json_reporter.hpp"
#include "runner/reporters/pretty_reporter.hpp"
#include "runner/reporters/terse_reporter.hpp"
#include "runner/terminal/console_sink.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/body_search.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/run_log.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/transcript.hpp"

// POSIX leaves this declaration to the program; BM_run_tool_floor hands the inherited environment
// on unchanged.
extern char** environ;

namespace {

using namespace vell_testing;

// Set once at the start of main, before any benchmark runs. It is not const because
// BM_run_tool_floor needs a writable pointer to it for argv.
std::string g_floor;

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
// It ends the whole program with 1, and the benchmarks still to come do not run.
[[noreturn]] void state_error_exit(const std::string& what) {
    std::fprintf(stderr, "bench_suite_parts: cannot create %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// --- fixture -----------------------------------------------------------------

void BM_fixture_home_and_perch(benchmark::State& state) {
    for (auto _ : state) {
        // Local to the loop body, so its destructor runs inside the timed iteration, as remove_all
        // does in BM_fixture_floor.
        FixtureHome home = create_fixture_home();
        benchmark::DoNotOptimize(create_perch(home.path(), "bench-agent", "bench-session"));
    }
}
BENCHMARK(BM_fixture_home_and_perch)->Unit(benchmark::kMicrosecond);

// The same tree with plain calls, removed the same way.
void BM_fixture_floor(benchmark::State& state) {
    auto write = [](const std::string& path, std::string_view text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) < 0) state_error_exit(path);
        ::close(fd);
    };
    for (auto _ : state) {
        std::string root = (fs::temp_directory_path() / "bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so root must be a writable string; afterwards it
        // holds the real directory name that the paths below are built on. Each iteration gets a
        // fresh directory, so the mkdir calls never meet one left by an earlier round.
        if (::mkdtemp(root.data()) == nullptr) state_error_exit(root);
        ::mkdir((root + "/.claude").c_str(), 0755);
        write(root + "/.claude/settings.json", R"({"env":{"VELL":"/v","LIVE":"/v live"},"hooks":{}})");
        write(root + "/.claude/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
        ::mkdir((root + "/.zup").c_str(), 0755);
        write(root + "/.zup/last-seen-version.json", R"({"version":"1.11.24"})");
        ::mkdir((root + "/.zup/vellery").c_str(), 0755);
        const std::string perch = root + "/.zup/vellery/bench-agent";
        ::mkdir(perch.c_str(), 0755);
        ::mkdir((perch + "/inbox").c_str(), 0755);
        write(perch + "/info.json", R"({"vell_id":"bench-agent","session_id":"bench-session"})");
        write(perch + "/ready", "");
        std::error_code ec;
        // Part of the timed work. The error_code overload reports a failure through ec instead of
        // throwing, and ec is not looked at, so a failed removal leaves the tree behind and the
        // loop goes on.
        fs::remove_all(root, ec);
    }
}
BENCHMARK(BM_fixture_floor)->Unit(benchmark::kMicrosecond);

// --- spool ---------------------------------------------------------------------

void BM_seed_spool_message(benchmark::State& state) {
    FixtureHome home = create_fixture_home();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives each iteration its own perch (agent-0, agent-1 and so on), so no
        // seeding finds rows from the one before. Making the perch falls between PauseTiming and
        // ResumeTiming and is left out of the figure.
        const fs::path perch = create_perch(home.path(), "agent-" + std::to_string(n++), "s");
        state.ResumeTiming();
        seed_spool_message(perch, "friend", "Hello from integration test", 0, 0);
    }
}
BENCHMARK(BM_seed_spool_message)->Unit(benchmark::kMicrosecond);

void BM_count_spool_messages(benchmark::State& state) {
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "agent", "s");
    seed_spool_message(perch, "friend", "Hello from integration test", 0, 0);
    for (auto _ : state) {
        // Opened anew in each iteration, so the figure covers opening the spool and letting go of
        // the connection as well as the two counts. The single row was seeded before the loop.
        SpoolConnection spool = open_spool(perch);
        benchmark::DoNotOptimize(count_spool_messages(spool, true));
        benchmark::DoNotOptimize(count_spool_messages(spool, false));
    }
}
BENCHMARK(BM_count_spool_messages)->Unit(benchmark::kMicrosecond);

// --- one tool run --------------------------------------------------------------

ToolRunSpec floor_spec() {
    ToolRunSpec spec;
    spec.args = {"hook-check"};
    spec.env = home_variables("/nonexistent");
    spec.env.emplace_back("VELL_SESSION_ID", "bench-session");
    spec.input = hook_check_event("bench-session");
    spec.spawn_failure = "failed to spawn";
    spec.wait_failure = "failed to wait";
    spec.write_failure = "failed to write";
    return spec;
}

// A run against no home prints its transcript: into a capture here, as a
// case's output would be, so that the figures hold its rendering too.
struct Captured {
    std::shared_ptr<runner::CaptureBuffer> buffer = std::make_shared<runner::CaptureBuffer>();
    runner::CaptureHandle previous = runner::set_output_capture(buffer);
    ~Captured() { runner::set_output_capture(std::move(previous)); }
};

// A tool run as the suite makes it: supervised on Linux, its transcript
// rendered.
void BM_run_tool_plumbing(benchmark::State& state) {
    const ToolRunSpec spec = floor_spec();
    for (auto _ : state) {
        Captured captured;
        benchmark::DoNotOptimize(run_tool(g_floor, spec));
    }
}
BENCHMARK(BM_run_tool_plumbing)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The same without the run's supervisor (the tool's process group alone):
// the difference is what the supervisor costs a run.
void BM_run_tool_unsupervised(benchmark::State& state) {
    const ToolRunSpec spec = floor_spec();
    ::setenv("VELL_TEST_NO_SUPERVISOR", "1", 1);
    for (auto _ : state) {
        Captured captured;
        benchmark::DoNotOptimize(run_tool(g_floor, spec));
    }
    ::unsetenv("VELL_TEST_NO_SUPERVISOR");
}
BENCHMARK(BM_run_tool_unsupervised)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// One run in two halves, each timed alone: the start (until the program
// runs: for a supervised run the round trip to the starter, the clone, the
// supervisor's fork and the program's exec) and the rest (input, outputs,
// the end of the program and of its supervisor, the reaping). Argument 1:
// supervised, 0: the process group alone.
void run_halves(benchmark::State& state, bool start_half) {
    const ToolRunSpec spec = floor_spec();
    if (state.range(0) == 0) ::setenv("VELL_TEST_NO_SUPERVISOR", "1", 1);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto child = runner::platform::ChildProcess::spawn(g_floor, spec.args, spec.env);
        const auto t1 = std::chrono::steady_clock::now();
        if (!child) {
            state.SkipWithError("cannot start the floor");
            break;
        }
        auto output = child.value().run(spec.input, runner::platform::RunBounds{});
        benchmark::DoNotOptimize(output);
        {
            auto gone = std::move(child);
        }
        const auto t2 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(start_half ? t1 - t0 : t2 - t1).count());
    }
    ::unsetenv("VELL_TEST_NO_SUPERVISOR");
}
void BM_run_start(benchmark::State& state) { run_halves(state, true); }
void BM_run_rest(benchmark::State& state) { run_halves(state, false); }
BENCHMARK(BM_run_start)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_run_rest)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// What the run log does around one run in a case's home (a perch with a
// spool): what it reads of the home before and after the run, and the
// transcript it keeps.
void BM_run_log_around_run(benchmark::State& state) {
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "bench-agent", "bench-session");
    seed_spool_message(perch, "friend", "Hello from integration test", 0, 0);
    RunRecord record;
    record.program = g_floor;
    record.args = {"hook-check"};
    record.env = home_variables(home.path());
    record.input = hook_check_event("bench-session");
    record.exit_code = 0;
    record.outputs_read = true;
    for (auto _ : state) {
        LoggedRun run(home.path());
        run.finish(record);
        state.PauseTiming();
        home.restart_recording();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_run_log_around_run)->Unit(benchmark::kMicrosecond);

// A second run in the same home: the log compares the home with what the
// last run left.
void BM_run_log_next_run(benchmark::State& state) {
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "bench-agent", "bench-session");
    seed_spool_message(perch, "friend", "Hello from integration test", 0, 0);
    RunRecord record;
    record.program = g_floor;
    record.args = {"hook-check"};
    record.input = hook_check_event("bench-session");
    record.exit_code = 0;
    record.outputs_read = true;
    LoggedRun(home.path()).finish(record);
    for (auto _ : state) {
        LoggedRun run(home.path());
        run.finish(record);
    }
}
BENCHMARK(BM_run_log_next_run)->Unit(benchmark::kMicrosecond);

// One transcript rendered, of a hook-check that handed a message over.
void BM_transcript(benchmark::State& state) {
    RunRecord record;
    record.program = g_floor;
    record.args = {"hook-check"};
    record.env = home_variables("/tmp/.tmpAbCdEf");
    record.input = hook_check_event("bench-session");
    record.exit_code = 0;
    record.outputs_read = true;
    record.stdout_bytes =
        R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vell_messages>)"
        R"(<message from="friend">Hello from integration test</message></vell_messages>"}})";
    record.stdout_size = record.stdout_bytes.size();
    for (auto _ : state) benchmark::DoNotOptimize(transcript(record));
}
BENCHMARK(BM_transcript)->Unit(benchmark::kMicrosecond);

// The body finder on that output.
void BM_body_finder(benchmark::State& state) {
    const std::string output =
        R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vell_messages>)"
        R"(<message from=\"friend\">Hello from integration test</message></vell_messages>"}})";
    for (auto _ : state) benchmark::DoNotOptimize(vell_testing::hands_over(output, "Hello from integration test"));
}
BENCHMARK(BM_body_finder)->Unit(benchmark::kMicrosecond);

// A temporary directory with its owner's lock, made and removed.
void BM_temp_dir_with_lock(benchmark::State& state) {
    for (auto _ : state) {
        auto dir = runner::platform::create_temp_dir();
        if (!dir) state.SkipWithError("cannot make a temporary directory");
        else runner::platform::remove_tree_quietly(dir.value());
    }
}
BENCHMARK(BM_temp_dir_with_lock)->Unit(benchmark::kMicrosecond);

// The same run with bare posix_spawn: pipes, input, drain, wait.
void BM_run_tool_floor(benchmark::State& state) {
    const std::string input = hook_check_event("bench-session");
    // The array must end in a null pointer, as posix_spawn requires. Its element type is char*,
    // hence the const_cast on the literal. The first entry points into g_floor, which must not
    // change while this runs.
    char* argv[] = {g_floor.data(), const_cast<char*>("hook-check"), nullptr};
    for (auto _ : state) {
        if (!bench::bare_run(argv[0], argv, environ, input)) state.SkipWithError("cannot start the floor");
    }
}
BENCHMARK(BM_run_tool_floor)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// --- worker thread, capture, report --------------------------------------------

void BM_worker_thread(benchmark::State& state) {
    for (auto _ : state) {
        auto spawned = runner::detail::try_spawn_thread("hook_check_drains_pending_message", false, [] {});
        // Joining inside the loop puts the thread's start, body and end into one iteration, and no
        // two of these threads overlap.
        std::get<runner::Thread>(spawned).join();
    }
}
BENCHMARK(BM_worker_thread)->Unit(benchmark::kMicrosecond);

void BM_std_thread(benchmark::State& state) {
    // The join is required: destroying a std::thread that is still joinable calls std::terminate.
    for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_std_thread)->Unit(benchmark::kMicrosecond);

void BM_capture_cycle(benchmark::State& state) {
    for (auto _ : state) {
        auto buffer = std::make_shared<runner::CaptureBuffer>();
        // Installing a capture hands back the one before it, which the next line puts back, so the
        // iterations leave the output as they found it. Nothing is printed in between, so this
        // times the switch and not the capturing of text.
        runner::CaptureHandle previous = runner::set_output_capture(buffer);
        runner::set_output_capture(std::move(previous));
        benchmark::DoNotOptimize(buffer->contents());
    }
}
BENCHMARK(BM_capture_cycle);

// Shared by the three reporter benchmarks; make takes the sink and returns a pointer to the
// reporter. Sink, tally and reporter are built once, so only the two report calls are timed.
template <class MakeReporter>
void report_results(benchmark::State& state, MakeReporter make) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const runner::RunConfig config;
    runner::RunTally tally(config);
    auto reporter = make(runner::terminal::ConsoleSink::plain_fd(null));
    // Needs at least one registered case, since front() on an empty registry is undefined. Every
    // iteration reports this same case as passed.
    const runner::TestDescriptor desc = runner::registry().front();
    for (auto _ : state) {
        if (!reporter->report_test_start(desc) ||
            !reporter->report_result(desc, runner::TestOutcome::ok(), std::nullopt, {}, tally))
            state.SkipWithError("report failed");
    }
    ::close(null);
}

void BM_report_pretty(benchmark::State& state) {
    report_results(state, [](runner::terminal::ConsoleSink sink) {
        return std::make_unique<runner::reporters::PrettyReporter>(std::move(sink), false, true, std::nullopt);
    });
}
BENCHMARK(BM_report_pretty);

void BM_report_terse(benchmark::State& state) {
    report_results(state, [](runner::terminal::ConsoleSink sink) {
        return std::make_unique<runner::reporters::TerseReporter>(std::move(sink), false);
    });
}
BENCHMARK(BM_report_terse);

void BM_report_json(benchmark::State& state) {
    report_results(state, [](runner::terminal::ConsoleSink sink) {
        return std::make_unique<runner::reporters::JsonReporter>(std::move(sink));
    });
}
BENCHMARK(BM_report_json);

// --- whole cases -----------------------------------------------------------------

void BM_case(benchmark::State& state, runner::TestFn run) {
    // Called directly on the benchmark's thread, without the worker thread or output capture,
    // which have benchmarks of their own above.
    for (auto _ : state) run();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_suite_parts FLOOR [Google Benchmark arguments...]\n", stderr);
        return 2;
    }
    g_floor = argv[1];
    // Drops FLOOR from what Google Benchmark sees, once it has been copied. With "bench floor
    // --x", argc is 3; argv + 1 then reads "bench --x" and rest is 2.
    argv[1] = argv[0];
    int rest = argc - 1;
    // The cases are known only at run time, so they are registered here and not by the BENCHMARK
    // macro, and this must come before RunSpecifiedBenchmarks. desc.run is passed on as BM_case's
    // second parameter.
    for (const runner::TestDescriptor& desc : runner::registry()) {
        benchmark::RegisterBenchmark(("BM_case/" + desc.name).c_str(), BM_case, desc.run)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&rest, argv + 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
