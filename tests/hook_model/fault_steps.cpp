// Steps that cost users messages in production: a host that goes away from
// a hook-check (its reader gone before any byte, or after the first N), and
// a run of the tool killed with SIGKILL at its k-th call of a kind
// (tests/support/tool_kill.hpp: by strace where it can trace, else at a
// moment). Each step is followed by the runs that show what it left: a
// quiet hook-check of the session, and after a killed hook-check a deliver
// first, so that a claim or lock the killed run never gave back is seen.
//
// How often they are drawn: VELL_TEST_MODEL_FAULT_STEPS, a whole number that
// multiplies their weights (1 when unset; 0 draws none).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "runner/check.hpp"
#include "runner/platform/environment.hpp"
#include "tests/hook_model/command.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/tool_kill.hpp"

namespace hook_model {
namespace {

using Role = Field::Role;

unsigned fault_weight(unsigned base) {
    static const unsigned times = [] {
        const auto value = runner::platform::environment_variable("VELL_TEST_MODEL_FAULT_STEPS");
        if (!value || value->empty()) return 1u;
        if (value->size() > 4 || value->find_first_not_of("0123456789") != std::string::npos)
            runner::fail_setup("invalid VELL_TEST_MODEL_FAULT_STEPS",
                               "expected a whole number that multiplies the fault steps' weights, got \"" + *value +
                                   "\"");
        return static_cast<unsigned>(std::stoul(*value));
    }();
    return base * times;
}

RunSeen seen_of(const vell_testing::HookRun& run) { return {run.exit_code, run.stdout_bytes, run.stderr_text, run.killed}; }

std::optional<std::string> read_cache(const std::filesystem::path& home) {
    std::ifstream in(home / ".zup" / "vellery" / ".session-cache", std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Run check_run(const std::string& session) {
    Run run;
    run.kind = Run::Kind::check;
    run.session = session;
    return run;
}

// The one agent whose perch holds `session`, or none.
std::optional<std::string> sole_holder(const Model& model, const std::string& session) {
    const std::vector<std::string> found = model.holders(session);
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

// The runs after a fault step, made one after the other.
void make_after(Performing& home, const Run& run) {
    if (run.kind == Run::Kind::deliver)
        home.seen.push_back(seen_of(vell_testing::run_deliver(home.home, run.agent, run.sender, run.body + "\n")));
    else
        home.seen.push_back(seen_of(vell_testing::run_hook_check(home.home, run.session)));
}

// Whatever a run that did not end well for its host may have taken of
// `agent`'s messages may be kept or lost: owed and maybe messages may still
// come, at most once; the markers are unknown.
void may_have_taken(Model& model, const std::string& id, const Clock& clock) {
    Model::Agent& agent = model.agent(id);
    for (Model::Message& m : agent.messages) {
        if (m.due == Model::Due::owed) m.due = Model::Due::maybe;
        if (m.due == Model::Due::seeded) {
            const Model::Due now = Model::seeded_due(m.created_at, m.ttl, clock);
            m.due = now == Model::Due::expired ? Model::Due::expired : Model::Due::maybe;
        }
    }
    agent.has_messages = Model::Known::unknown;
    agent.idle_ready = Model::Known::unknown;
}

// The quiet hook-check at `at` of what was seen, judged as any check is.
void judge_quiet(Judging& j, const std::string& what, const Run& quiet, std::size_t at) {
    if (at >= j.seen.runs.size()) return;
    for (const std::string& id : j.model.holders(quiet.session)) j.may_consume.insert(id);
    j.model.judge_checks({quiet}, {&j.seen.runs[at]}, j.clock, j.out);
    Model::judge_session_cache(what, quiet.session, j.model.holders(quiet.session), j.seen, j.out);
}

// After a kill the session cache, when there is one, is whole: a JSON object.
void judge_cache_whole(Judging& j, const std::string& what) {
    const std::optional<std::string>& text = j.seen.session_cache_after_kill;
    if (!text) return;
    const nlohmann::json cache = nlohmann::json::parse(*text, nullptr, false);
    if (!cache.is_discarded() && cache.is_object()) return;
    j.out.push_back({"session_cache_whole_after_kill", what + " should leave .session-cache whole (a JSON object), got: " +
                                                           shown(*text)});
}

// --- cut-check: a hook-check whose host reads `bytes` bytes and goes -------------

class CutCheck final : public Command {
public:
    std::string_view name() const override { return "cut-check"; }
    std::vector<Field> fields() const override { return {{Role::session, "session"}, {Role::ttl, "bytes"}}; }
    unsigned weight() const override { return fault_weight(2); }

    Step generate(Draw& draw) const override {
        Step s;
        s.command = this;
        s.session = draw.held_session();
        s.ttl = draw.rng().chance(50) ? 0 : draw.rng().between(1, 300);
        return s;
    }
    bool runnable(const Step& step, std::vector<std::string>&) const override { return step.ttl >= 0; }

    bool shrink_values(Shrinking& shrinking, std::size_t at) const override {
        if (shrinking.best()[at].ttl == 0) return false;
        Sequence candidate = shrinking.best();
        candidate[at].ttl = 0;
        return shrinking.tried(candidate);
    }

    GroupRuns runs(const Model& model, const Step& step) const override {
        GroupRuns runs{{check_run(step.session)}, {}};
        if (sole_holder(model, step.session)) runs.after.push_back(check_run(step.session));
        return runs;
    }

    void perform(Performing& home, const Step& step) const override {
        vell_testing::RunFault fault;
        fault.stdout_reader_bytes = static_cast<std::size_t>(step.ttl);
        fault.what = step.ttl == 0 ? "its host closed standard output before it wrote any byte"
                                   : "its host read " + std::to_string(step.ttl) + " bytes of standard output and went away";
        home.seen.push_back(seen_of(vell_testing::run_hook_check(home.home, step.session, fault)));
        for (const Run& run : home.runs.after) make_after(home, run);
    }

    void judge(Judging& j, const Step& step) const override {
        const GroupRuns runs = j.model.runs(step);
        const RunSeen& cut = j.seen.runs.front();
        const std::string what = "hook-check for session " + shown(step.session) + " whose host " +
                                 (step.ttl == 0 ? "was gone before any byte"
                                                : "read " + std::to_string(step.ttl) + " bytes and went away");
        for (const std::string& id : j.model.holders(step.session)) j.may_consume.insert(id);
        if (step.ttl > 0 && cut.stdout_text.size() < static_cast<std::size_t>(step.ttl)) {
            // The host read the whole output: an ordinary hook-check.
            j.model.judge_checks(runs.together, {&cut}, j.clock, j.out);
        } else if (step.ttl > 0) {
            // Cut partway: what it owed may count as handed over or stay.
            for (const std::string& id : j.model.holders(step.session)) may_have_taken(j.model, id, j.clock);
        } else {
            // Nothing reached the host: every message it owed is still owed
            // (the quiet check must hand it over); only its markers may move.
            if (!cut.stdout_text.empty())
                j.out.push_back({"host_fault_read_nothing", what + " cannot have been read, yet the suite read " +
                                                                shown(cut.stdout_text)});
            for (const std::string& id : j.model.holders(step.session)) {
                j.model.agent(id).has_messages = Model::Known::unknown;
                j.model.agent(id).idle_ready = Model::Known::unknown;
            }
        }
        if (!runs.after.empty()) judge_quiet(j, "the quiet hook-check after a " + what, runs.after.front(), 1);
    }
};

// --- killed-deliver / killed-check: a run killed at its k-th call ----------------

class KilledRun : public Command {
public:
    unsigned weight() const override { return fault_weight(1); }
    bool kills() const override { return true; }

    bool runnable(const Step& step, std::vector<std::string>& perched) const override {
        if (!vell_testing::is_kill_call(step.word) || step.ttl < 1 || step.ttl > 1000) return false;
        return !has(Role::agent) || std::find(perched.begin(), perched.end(), step.agent) != perched.end();
    }

    bool shrink_values(Shrinking& shrinking, std::size_t at) const override {
        if (shrinking.best()[at].ttl == 1) return false;
        Sequence candidate = shrinking.best();
        candidate[at].ttl = 1;
        return shrinking.tried(candidate);
    }

protected:
    static void draw_kill(Draw& draw, Step& s) {
        const auto& calls = vell_testing::kill_calls();
        // Most often the writes, where a file written in pieces tears, and
        // SQLite's writes and syncs, made while its lock is held.
        const auto r = draw.rng().below(100);
        s.word = r < 35 ? "write" : r < 55 ? "fdatasync" : r < 70 ? "pwrite64" : calls[draw.rng().below(calls.size())];
        s.ttl = draw.rng().between(1, 4);
    }
    static vell_testing::RunFault fault_of(const Step& step) { return vell_testing::kill_at_call(step.word, step.ttl); }
    static std::string kill_text(const Step& step) {
        return "killed at its call " + std::to_string(step.ttl) + " of " + step.word;
    }
};

class KilledDeliver final : public KilledRun {
public:
    std::string_view name() const override { return "killed-deliver"; }
    std::vector<Field> fields() const override {
        return {{Role::agent, "to"}, {Role::sender, "from"}, {Role::body, "body"}, {Role::word, "call"},
                {Role::ttl, "at"}};
    }

    Step generate(Draw& draw) const override {
        Step s = deliver_step(draw.pick(draw.perched()), "", draw.body());
        s.command = this;
        s.sender = draw.sender(s.agent);
        if (s.sender.empty()) s.sender = "x";
        if (s.body.empty()) s.body = "b";
        draw_kill(draw, s);
        return s;
    }

    GroupRuns runs(const Model& model, const Step& step) const override {
        Run run;
        run.kind = Run::Kind::deliver;
        run.agent = step.agent;
        run.sender = step.sender;
        run.body = step.body;
        // A deliver after it (SQLite's next user rolls back what the kill
        // left half-written), then a quiet check.
        Run again = run;
        again.body = "delivered after a kill";
        GroupRuns runs{{run}, {again}};
        if (model.has_perch(step.agent)) {
            const std::string& session = model.state().at(step.agent).session;
            if (sole_holder(model, session)) runs.after.push_back(check_run(session));
        }
        return runs;
    }

    void perform(Performing& home, const Step& step) const override {
        home.seen.push_back(
            seen_of(vell_testing::run_deliver(home.home, step.agent, step.sender, step.body + "\n", fault_of(step))));
        home.session_cache_after_kill = read_cache(home.home);
        for (const Run& run : home.runs.after) make_after(home, run);
    }

    void judge(Judging& j, const Step& step) const override {
        const GroupRuns runs = j.model.runs(step);
        const RunSeen& r = j.seen.runs.front();
        if (r.exit_code == 0 || step.body.empty() || step.sender.empty()) {
            // It ended by itself: a deliver that exited 0 is never lost.
            j.model.judge_deliver(runs.together.front(), r, false, j.number, j.out);
        } else {
            // Killed before it exited: stored or not; if it comes, whole and once.
            Model::Agent& agent = j.model.agent(step.agent);
            Model::Message m;
            m.origin = Model::Origin::delivered;
            m.sender = step.sender;
            m.body = step.body;
            m.due = Model::Due::maybe;
            m.step = j.number;
            agent.messages.push_back(m);
            ++agent.stored;
            agent.has_messages = Model::Known::unknown;
            agent.idle_ready = Model::Known::unknown;
        }
        judge_cache_whole(j, "a deliver to agent " + shown(step.agent) + " " + kill_text(step));
        if (j.seen.runs.size() > 1) j.model.judge_deliver(runs.after[0], j.seen.runs[1], false, j.number, j.out);
        if (runs.after.size() > 1)
            judge_quiet(j, "the quiet hook-check after a deliver " + kill_text(step), runs.after[1], 2);
    }
};

class KilledCheck final : public KilledRun {
public:
    std::string_view name() const override { return "killed-check"; }
    std::vector<Field> fields() const override {
        return {{Role::session, "session"}, {Role::sender, "from"}, {Role::body, "body"}, {Role::word, "call"},
                {Role::ttl, "at"}};
    }

    Step generate(Draw& draw) const override {
        Step s;
        s.command = this;
        s.session = draw.held_session();
        s.sender = "after-kill";
        s.body = draw.body();
        if (s.body.empty()) s.body = "after the kill";
        draw_kill(draw, s);
        return s;
    }

    // The killed check; then, when one perch holds the session, a deliver
    // to its agent (the step's from and body) and a quiet check.
    GroupRuns runs(const Model& model, const Step& step) const override {
        GroupRuns runs{{check_run(step.session)}, {}};
        for (const std::string& holder : model.holders(step.session)) {
            Run deliver;
            deliver.kind = Run::Kind::deliver;
            deliver.agent = holder;
            deliver.sender = step.sender;
            deliver.body = step.body;
            runs.after.push_back(deliver);
        }
        if (sole_holder(model, step.session)) runs.after.push_back(check_run(step.session));
        return runs;
    }

    void perform(Performing& home, const Step& step) const override {
        home.seen.push_back(seen_of(vell_testing::run_hook_check(home.home, step.session, fault_of(step))));
        home.session_cache_after_kill = read_cache(home.home);
        for (const Run& run : home.runs.after) make_after(home, run);
    }

    void judge(Judging& j, const Step& step) const override {
        const GroupRuns runs = j.model.runs(step);
        const RunSeen& r = j.seen.runs.front();
        const std::string what = "a hook-check for session " + shown(step.session) + " " + kill_text(step);
        for (const std::string& id : j.model.holders(step.session)) j.may_consume.insert(id);
        if (r.exit_code == 0) {
            j.model.judge_checks(runs.together, {&r}, j.clock, j.out);
        } else {
            // A host ignores a killed hook's output: what it took may be kept
            // or lost, and nothing else may be lost or changed.
            for (const std::string& id : j.model.holders(step.session)) may_have_taken(j.model, id, j.clock);
        }
        judge_cache_whole(j, what);
        for (std::size_t i = 0; i < runs.after.size() && i + 1 < j.seen.runs.size(); ++i) {
            if (runs.after[i].kind == Run::Kind::deliver)
                j.model.judge_deliver(runs.after[i], j.seen.runs[i + 1], false, j.number, j.out);
            else
                judge_quiet(j, "the quiet hook-check after " + what, runs.after[i], i + 1);
        }
    }
};

const CommandRegistration<CutCheck> cut_check;
const CommandRegistration<KilledDeliver> killed_deliver;
const CommandRegistration<KilledCheck> killed_check;

}  // namespace
}  // namespace hook_model
