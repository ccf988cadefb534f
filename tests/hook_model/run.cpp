#include "tests/hook_model/run.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/path_text.hpp"
#include "runner/check.hpp"
#include "runner/platform/thread.hpp"
#include "tests/hook_model/generate.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/text.hpp"
#include "tests/support/transcript.hpp"

namespace hook_model {
namespace {

namespace fs = std::filesystem;
using hook_chain::FixtureHome;
using hook_chain::HookRun;

Clock read_clock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::seconds>(now).count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()};
}

fs::path vellery(const fs::path& home) { return home / ".zup" / "vellery"; }
fs::path perch_path(const fs::path& home, const std::string& agent) {
    return vellery(home) / vell_common::path_from_utf8(agent);
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void observe(const fs::path& home, const std::vector<std::string>& agents, Seen& seen) {
    for (const std::string& id : agents) {
        if (!valid_agent_id(id)) continue;
        PerchSeen p;
        const fs::path perch = perch_path(home, id);
        std::error_code ec;
        p.exists = fs::is_directory(perch, ec);
        if (p.exists) {
            p.has_messages = hook_chain::path_exists(perch / ".has-messages");
            p.idle_ready = hook_chain::path_exists(perch / ".idle-ready");
            if (const auto rows = hook_chain::spool_row_counts(perch)) p.rows = SpoolCounts{rows->delivered, rows->pending};
            for (fs::directory_iterator it(perch / "inbox", ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = vell_common::path_to_utf8(it->path().filename());
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) p.inbox.insert(name);
            }
        }
        seen.perches[id] = std::move(p);
    }
    if (hook_chain::path_exists(vellery(home) / ".session-cache"))
        seen.session_cache = read_whole(vellery(home) / ".session-cache");
}

RunSeen seen_of(const HookRun& run) { return {run.exit_code, run.stdout_text, run.stderr_text}; }

HookRun make_run(const fs::path& home, const Run& run) {
    switch (run.kind) {
        case Run::Kind::deliver: return hook_chain::run_deliver(home, run.agent, run.sender, run.body + "\n");
        case Run::Kind::check: return hook_chain::run_hook_check(home, run.session);
        case Run::Kind::idle: return hook_chain::run_hook_idle(home, run.session);
    }
    return {};
}

// Runs at once, each on a thread of its own, its result (or the failure that
// ended it) in its own slot; every thread is joined on every path out.
std::vector<HookRun> run_together(const fs::path& home, const std::vector<Run>& runs) {
    std::vector<HookRun> results(runs.size());
    std::vector<std::exception_ptr> failures(runs.size());
    {
        std::vector<runner::Thread> threads;
        struct JoinAll {
            std::vector<runner::Thread>& threads;
            ~JoinAll() {
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } join_all{threads};
        for (std::size_t i = 0; i < runs.size(); ++i)
            threads.push_back(runner::spawn_thread([&, i] {
                try {
                    results[i] = make_run(home, runs[i]);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            }));
    }
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return results;
}

// --- what a repro script needs ----------------------------------------------------

using Tree = std::map<std::string, std::optional<std::string>>;  // path -> bytes (nullopt: a directory)

Tree snapshot(const fs::path& home) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        std::string relative = vell_common::path_to_utf8(it->path().lexically_relative(home));
        for (char& c : relative)
            if (c == '\\') c = '/';
        std::error_code type_ec;
        if (it->is_directory(type_ec)) tree[relative] = std::nullopt;
        else if (auto bytes = read_whole(it->path())) tree[relative] = std::move(*bytes);
    }
    return tree;
}

class ReproRecorder {
public:
    ReproRecorder(hook_chain::ReproCase* repro, const fs::path& home) : repro_(repro), home_(home) {
        if (repro_) repro_->home = vell_common::path_to_utf8(home);
    }

    // Before a run (or the runs of a group): what changed since the last.
    void before_runs() {
        if (!repro_) return;
        Tree now = snapshot(home_);
        if (!started_) {
            for (const auto& [path, bytes] : now) repro_->start.push_back({path, !bytes, bytes.value_or("")});
            started_ = true;
        } else {
            for (const auto& [path, bytes] : last_)
                if (!now.count(path)) pending_.removals.push_back(path);
            for (const auto& [path, bytes] : now) {
                const auto old = last_.find(path);
                if (old == last_.end() || old->second != bytes) pending_.writes.push_back({path, !bytes, bytes.value_or("")});
            }
        }
    }

    void add(const Run& run, const HookRun& result, int group, const std::vector<std::string>& agents) {
        if (!repro_) return;
        hook_chain::ReproStep step = std::move(pending_);
        pending_ = {};
        const auto env = hook_chain::home_variables(home_);
        step.env.assign(env.begin(), env.end());
        switch (run.kind) {
            case Run::Kind::deliver:
                step.args = {"deliver", run.agent, run.sender};
                step.input = run.body + "\n";
                break;
            case Run::Kind::check:
            case Run::Kind::idle:
                step.args = {run.kind == Run::Kind::check ? "hook-check" : "hook-idle"};
                step.env.emplace_back("VELL_SESSION_ID", run.session);
                step.input = run.kind == Run::Kind::check ? hook_chain::hook_check_event(run.session)
                                                          : hook_chain::hook_idle_event(run.session);
                break;
        }
        step.group = group;
        step.exit_code = result.exit_code;
        step.stdout_bytes = result.stdout_text;
        for (const std::string& id : agents) {
            if (!valid_agent_id(id)) continue;
            const fs::path perch = perch_path(home_, id);
            for (const char* marker : {".has-messages", ".idle-ready"}) {
                std::string path = vell_common::path_to_utf8((perch / marker).lexically_relative(home_));
                for (char& c : path)
                    if (c == '\\') c = '/';
                step.markers.push_back({path, hook_chain::path_exists(perch / marker)});
            }
        }
        repro_->steps.push_back(std::move(step));
    }

    void after_runs() {
        if (repro_) last_ = snapshot(home_);
    }

    // The failing step's runs say what the model expected.
    void expected(std::size_t runs_of_step, const std::string& text) {
        if (!repro_) return;
        for (std::size_t i = 0; i < runs_of_step && i < repro_->steps.size(); ++i)
            repro_->steps[repro_->steps.size() - 1 - i].expected = text;
    }

private:
    hook_chain::ReproCase* repro_;
    fs::path home_;
    bool started_ = false;
    Tree last_;
    hook_chain::ReproStep pending_;
};

}  // namespace

Outcome run_sequence(const Sequence& sequence, const RunOptions& options) {
    Outcome outcome;
    FixtureHome home = hook_chain::create_fixture_home();
    const fs::path& root = home.path();
    Model model;
    ReproRecorder repro(options.repro, root);
    int group_number = 0;
    std::size_t runs_of_step = 0;
    try {
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            const Step& step = sequence[i];
            if (options.show) hook_chain::add_to_run_log(root, "[model] step " + std::to_string(i + 1) + ": " + step_text(step) + "\n");
            const Clock clock = read_clock();
            Seen seen;
            const GroupRuns runs = model.runs(step);
            std::vector<std::string> agents = model.agents();
            if (step.kind == Step::Kind::perch) agents.push_back(step.agent);
            runs_of_step = 0;
            switch (step.kind) {
                case Step::Kind::perch: hook_chain::create_perch(root, step.agent, step.session); break;
                case Step::Kind::seed: {
                    const fs::path perch = perch_path(root, step.agent);
                    hook_chain::seed_spool_message(perch, step.sender, step.body, resolve_created(step.created, clock),
                                                   step.ttl);
                    if (step.marker) hook_chain::write_file_or_fail(perch / ".has-messages", "", "failed to write .has-messages");
                    break;
                }
                case Step::Kind::inbox:
                    hook_chain::write_file_or_fail(
                        perch_path(root, step.agent) / "inbox" / Model::inbox_file_name(i, clock),
                        "__REPLY_TO__:" + step.sender + "\n" + step.body, "failed to write the inbox message");
                    break;
                case Step::Kind::deliver:
                case Step::Kind::check:
                case Step::Kind::idle:
                case Step::Kind::group: {
                    repro.before_runs();
                    if (runs.together.size() == 1) {
                        const HookRun result = make_run(root, runs.together.front());
                        repro.add(runs.together.front(), result, 0, agents);
                        seen.runs.push_back(seen_of(result));
                    } else {
                        ++group_number;
                        const std::vector<HookRun> results = run_together(root, runs.together);
                        for (std::size_t r = 0; r < results.size(); ++r) {
                            repro.add(runs.together[r], results[r], group_number, agents);
                            seen.runs.push_back(seen_of(results[r]));
                        }
                    }
                    for (const Run& quiet : runs.after) {
                        const HookRun result = make_run(root, quiet);
                        repro.add(quiet, result, 0, agents);
                        seen.runs.push_back(seen_of(result));
                    }
                    repro.after_runs();
                    runs_of_step = seen.runs.size();
                    break;
                }
            }
            outcome.runs += seen.runs.size();
            outcome.steps = i + 1;
            observe(root, agents, seen);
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
        std::string expected;
        for (const Violation& v : outcome.failure->violations) expected += (expected.empty() ? "" : "; ") + v.message;
        repro.expected(runs_of_step, expected);
        if (options.on_failure) options.on_failure(*outcome.failure);
    }
    return outcome;
}

}  // namespace hook_model
