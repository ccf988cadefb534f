/*
 * Plays a sequence step by step against the tool in a fixture home and gathers what the model
 * needs to judge it. For each step, run_sequence takes the runs and agents from the model as it
 * stood before the step, lets the command perform, then observes the home and passes the lot to
 * Model::apply. The commands' runs are made by make_runs, which appends to the step's Seen, while
 * observe_home fills in the perches and the session cache. The loop ends at the first violation or
 * TestFailure, and the home outlives the failure callback.
 */
#include "tests/hook_model/run.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "common/path_text.hpp"
#include "runner/check.hpp"
#include "tests/hook_model/command.hpp"
#include "tests/hook_model/generate.hpp"
#include "tests/hook_model/hold.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/text.hpp"

namespace hook_model {
namespace {

namespace fs = std::filesystem;
using vell_testing::FixtureHome;
using vell_testing::HookRun;

// One reading is cut down to three units, so they agree with each other: 1999 ms past a start
// gives 1 s and 1999 ms, since duration_cast drops the remainder.
Clock read_clock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::seconds>(now).count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
}

fs::path vellery(const fs::path& home) { return home / ".zup" / "vellery"; }

// A file that cannot be opened gives nullopt, an empty one an empty string; binary mode keeps the
// bytes as they are.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// An id that is not valid gets no entry in seen.perches, while a valid one without a directory
// gets an entry whose exists is false. Code that reads the map has to tell the two apart.
void observe_home(const fs::path& home, const std::vector<std::string>& agents, Seen& seen) {
    for (const std::string& id : agents) {
        if (!valid_agent_id(id)) continue;
        PerchSeen p;
        const fs::path perch = perch_path(home, id);
        std::error_code ec;
        p.exists = fs::is_directory(perch, ec);
        if (p.exists) {
            p.has_messages = vell_testing::path_exists(perch / ".has-messages");
            p.idle_ready = vell_testing::path_exists(perch / ".idle-ready");
            if (const auto rows = vell_testing::spool_row_counts(perch)) p.rows = SpoolCounts{rows->delivered, rows->pending};
            // With ec passed in, a perch without an inbox ends the loop at once instead of
            // throwing, and an error on the way keeps the names gathered so far.
            for (fs::directory_iterator it(perch / "inbox", ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = vell_common::path_to_utf8(it->path().filename());
                // The name must be longer than the suffix: "a.msg" counts, a file called just
                // ".msg" does not.
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) p.inbox.insert(name);
            }
        }
        seen.perches[id] = std::move(p);
    }
    if (vell_testing::path_exists(vellery(home) / ".session-cache"))
        seen.session_cache = read_whole(vellery(home) / ".session-cache");
}

namespace {

RunSeen seen_of(const HookRun& run) { return {run.exit_code, run.stdout_bytes, run.stderr_text, run.killed}; }

HookRun make_run(const fs::path& home, const Run& run) {
    // A held run goes through strace; where strace cannot hold it, it runs
    // as it stands and its transcript says so.
    std::string why;
    // hold_words writes its reason into why, so it has to run before the wrapper's note is built
    // from it. Without a hold both the words and the note are empty.
    std::vector<std::string> held = run.hold.empty() ? std::vector<std::string>{} : hold_words(run.hold, why);
    const vell_testing::ToolWrapper wrapper(std::move(held), why.empty() ? "" : "not held at " + run.hold + ": " + why);
    switch (run.kind) {
        // The newline is added here alone: Run::body stays without it, and that is the text the
        // judging looks for in a check's output.
        case Run::Kind::deliver: return vell_testing::run_deliver(home, run.agent, run.sender, run.body + "\n");
        case Run::Kind::check: return vell_testing::run_hook_check(home, run.session);
        case Run::Kind::idle: return vell_testing::run_hook_idle(home, run.session);
    }
    return {};
}

// The runs of a group, made at once.
std::vector<HookRun> run_together(const fs::path& home, const std::vector<Run>& runs) {
    std::vector<std::function<HookRun()>> made;
    // `run` names an element of runs, not a copy, so the captured reference stays good after the
    // loop moves on. Looping by value would leave the lambdas with dangling references.
    for (const Run& run : runs) made.push_back([&home, &run] { return make_run(home, run); });
    return vell_testing::run_at_once(made);
}

}  // namespace

// Does not check the id; observe_home calls valid_agent_id before it builds a path from one.
fs::path perch_path(const fs::path& home, const std::string& agent) {
    return vellery(home) / vell_common::path_from_utf8(agent);
}

// Results go in with the runs at once first and the quiet ones after: three together and one quiet
// fill places 0 to 2 and 3. judge_runs_at_once looks up run i at place i, so this order must hold.
void make_runs(Performing& home) {
    if (home.runs.together.size() == 1) {
        home.seen.push_back(seen_of(make_run(home.home, home.runs.together.front())));
    } else if (!home.runs.together.empty()) {
        for (const HookRun& result : run_together(home.home, home.runs.together)) home.seen.push_back(seen_of(result));
    }
    for (const Run& quiet : home.runs.after) home.seen.push_back(seen_of(make_run(home.home, quiet)));
}

Outcome run_sequence(const Sequence& sequence, const RunOptions& options) {
    Outcome outcome;
    FixtureHome home = vell_testing::create_fixture_home();
    const fs::path& root = home.path();
    Model model;
    try {
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            const Step& step = sequence[i];
            const Clock clock = read_clock();
            Seen seen;
            const GroupRuns runs = model.runs(step);
            std::vector<std::string> agents = model.agents();
            // Performing is handed parts of seen to write into, which is why the counts below can
            // be read from seen.runs as soon as perform returns.
            Performing performing{root, i, clock, runs, seen.runs, agents, seen.session_cache_after_kill, &seen.between};
            step.command->perform(performing, step);
            outcome.runs += seen.runs.size();
            // Set only once perform has returned. When perform throws at the third step (i = 2),
            // steps is still 2, which is the 0-based index the catch below reports.
            outcome.steps = i + 1;
            // The emptiness test comes first because a step may make no runs, and front() on an
            // empty vector is undefined; such a step counts as not killed.
            outcome.killed.push_back(!seen.runs.empty() && seen.runs.front().killed);
            observe_home(root, agents, seen);
            std::vector<Violation> violations = model.apply(i, step, clock, seen);
            if (!violations.empty()) {
                outcome.failure = Failure{i, std::move(violations)};
                break;
            }
        }
    } catch (const runner::TestFailure& e) {
        // A run that could not be made (not started, timed out) or a setup
        // step that failed: the sequence fails at this step.
        outcome.failure = Failure{outcome.steps, {{"tool_run", e.message()}}};
    }
    if (outcome.failure) {
        // The repro script says, at the failing step's last run, what the
        // model expected.
        if (options.show) {
            std::string expected;
            // The script numbers its runs: the sequence's own "step N: " is
            // left out, so that each line holds one numbering.
            const std::string own = "step " + std::to_string(outcome.failure->step + 1) + ": ";
            for (const Violation& v : outcome.failure->violations) {
                // Compares just the start of the message, and a message shorter than the prefix is
                // simply unequal. At step index 2, "step 3: x" becomes "x"; several violations are
                // joined with "; ".
                const bool prefixed = v.message.compare(0, own.size(), own) == 0;
                expected += (expected.empty() ? "" : "; ") + (prefixed ? v.message.substr(own.size()) : v.message);
            }
            home.expect_of_last_run(expected);
        }
        // Comes after the expectation is set, since the callback may throw and the home would then
        // be destroyed on the way out.
        if (options.on_failure) options.on_failure(*outcome.failure);
    }
    return outcome;
}

}  // namespace hook_model
