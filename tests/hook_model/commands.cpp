// The model suite's commands, one type each: how a step of it is drawn, the
// fields of its line, how it shrinks, what it does to the home and how the
// model judges it. They are registered, in the order the generator draws
// them, in kBuiltIn at the end of this file.

#include "common/shown_text.hpp"
#include "tests/hook_model/command.hpp"
#include "tests/hook_model/hold.hpp"
#include "tests/hook_model/many.hpp"
#include "tests/hook_model/orders.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "tests/support/fixture.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/text.hpp"

namespace hook_model {

// --- what commands do unless they say otherwise -----------------------------------

bool Command::has(Field::Role role) const {
    const std::vector<Field> all = fields();
    return std::any_of(all.begin(), all.end(), [&](const Field& f) { return f.role == role; });
}

bool Command::runnable(const Step&, std::vector<std::string>&) const { return true; }

std::string Command::text(const Step& step) const {
    std::string out(name());
    for (const Field& f : fields()) {
        switch (f.role) {
            case Field::Role::agent: out += std::string(" ") + f.key + "=" + quote_text(step.agent); break;
            case Field::Role::session: out += std::string(" ") + f.key + "=" + quote_text(step.session); break;
            case Field::Role::sender: out += std::string(" ") + f.key + "=" + quote_text(step.sender); break;
            case Field::Role::body: out += std::string(" ") + f.key + "=" + quote_text(step.body); break;
            case Field::Role::created: out += std::string(" ") + f.key + "=" + created_text(step.created); break;
            case Field::Role::ttl: out += std::string(" ") + f.key + "=" + std::to_string(step.ttl); break;
            case Field::Role::flag:
                if (step.marker) out += std::string(" ") + f.key + "=yes";
                break;
            case Field::Role::word: out += std::string(" ") + f.key + "=" + quote_text(step.word); break;
        }
    }
    return out;
}

void Command::read(Step& step, LineReader& line) const { line.fields(*this, step); }

bool Command::shrink_parts(Shrinking&, std::size_t) const { return false; }
bool Command::shrink_values(Shrinking&, std::size_t) const { return false; }

GroupRuns Command::runs(const Model&, const Step&) const { return {}; }

void Command::perform(Performing& home, const Step&) const { make_runs(home); }

namespace {

using Role = Field::Role;

Run run_of(Run::Kind kind, const Step& s) {
    Run run;
    run.kind = kind;
    run.agent = s.agent;
    run.sender = s.sender;
    run.body = s.body;
    run.session = s.session;
    return run;
}

bool has_perch(const std::vector<std::string>& perched, const std::string& id) {
    return std::find(perched.begin(), perched.end(), id) != perched.end();
}

// --- perch: make a perch, or make it again with a new session -------------------

class Perch final : public Command {
public:
    std::string_view name() const override { return "perch"; }
    std::vector<Field> fields() const override { return {{Role::agent, "agent"}, {Role::session, "session"}}; }
    unsigned weight() const override { return 10; }

    Step generate(Draw& draw) const override {
        // The first perch of an agent that has none yet, mostly; else one
        // made again.
        std::vector<std::string> waiting;
        for (const std::string& id : draw.agents())
            if (!has_perch(draw.perched(), id)) waiting.push_back(id);
        const std::string id =
            !waiting.empty() && draw.rng().chance(75) ? waiting.front() : draw.pick(draw.perched());
        return draw.perch(id);
    }

    bool runnable(const Step& step, std::vector<std::string>& perched) const override {
        if (!valid_agent_id(step.agent) || step.session.empty()) return false;
        for (const std::string& other : perched)
            if (other != step.agent && same_directory(other, step.agent)) return false;
        if (!has_perch(perched, step.agent)) perched.push_back(step.agent);
        return true;
    }

    void perform(Performing& home, const Step& step) const override {
        vell_testing::create_perch(home.home, step.agent, step.session);
        home.observe.push_back(step.agent);
    }

    void judge(Judging& j, const Step& step) const override {
        Model::Agent& agent = j.model.agent(step.agent);
        if (!agent.perch) {
            // A new perch has no markers, unless the tool made its
            // directory for a message that came before it.
            const bool earlier = !agent.messages.empty();
            agent.has_messages = earlier ? Model::Known::unknown : Model::Known::absent;
            agent.idle_ready = earlier ? Model::Known::unknown : Model::Known::absent;
        }
        agent.perch = true;
        agent.session = step.session;
    }
};

// --- seed: a row written into a perch's spool, as another sender would ------------

class Seed final : public Command {
public:
    std::string_view name() const override { return "seed"; }
    std::vector<Field> fields() const override {
        return {{Role::agent, "agent"}, {Role::sender, "from"}, {Role::body, "body"},
                {Role::created, "created"}, {Role::ttl, "ttl"}, {Role::flag, "marker"}};
    }
    unsigned weight() const override { return 20; }

    Step generate(Draw& draw) const override {
        Step s = seed_step(draw.pick(draw.perched()), "", "");
        s.sender = draw.rng().chance(5) ? "" : draw.sender(s.agent);
        s.body = draw.body();
        draw.seed_time(s);
        s.marker = draw.rng().chance(40);
        return s;
    }

    bool runnable(const Step& step, std::vector<std::string>& perched) const override {
        return has_perch(perched, step.agent);
    }

    // No .has-messages, created_at 0, ttl 0: each tried on its own.
    bool shrink_values(Shrinking& shrinking, std::size_t at) const override {
        bool any = false;
        for (int variant = 0; variant < 3; ++variant) {
            Sequence candidate = shrinking.best();
            Step& s = candidate[at];
            if (variant == 0) s.marker = false;
            if (variant == 1) s.created = {CreatedAt::Base::absolute, 0};
            if (variant == 2) s.ttl = 0;
            if (shrinking.tried(candidate)) any = true;
        }
        return any;
    }

    void perform(Performing& home, const Step& step) const override {
        const std::filesystem::path perch = perch_path(home.home, step.agent);
        vell_testing::seed_spool_message(perch, step.sender, step.body, resolve_created(step.created, home.clock),
                                       step.ttl);
        if (step.marker) vell_testing::write_file_or_fail(perch / ".has-messages", "", "failed to write .has-messages");
    }

    void judge(Judging& j, const Step& step) const override {
        Model::Agent& agent = j.model.agent(step.agent);
        Model::Message m;
        m.origin = Model::Origin::seeded;
        m.sender = step.sender;
        m.body = step.body;
        m.created_at = resolve_created(step.created, j.clock);
        m.ttl = step.ttl;
        m.due = Model::Due::seeded;
        m.step = j.number;
        agent.messages.push_back(m);
        if (step.marker) agent.has_messages = Model::Known::present;
    }
};

// --- deliver: vell deliver, the body and a line feed on its input ------------------

class Deliver final : public Command {
public:
    std::string_view name() const override { return "deliver"; }
    std::vector<Field> fields() const override {
        return {{Role::agent, "to"}, {Role::sender, "from"}, {Role::body, "body"}};
    }
    unsigned weight() const override { return 18; }

    // To an agent with a perch; `anywhere`: now and then to one without a
    // perch yet, or to an id that names no directory.
    static Step draw(Draw& draw, bool anywhere) {
        Step s = deliver_step("", "", "");
        const auto r = draw.rng().below(100);
        if (anywhere && r < 4) s.agent = draw.pick(draw.invalid_ids());
        else if (anywhere && r < 14) s.agent = draw.pick(draw.agents());  // perhaps without a perch yet
        else s.agent = draw.pick(draw.perched());
        s.sender = draw.sender(s.agent);
        s.body = draw.deliver_body();
        return s;
    }
    Step generate(Draw& d) const override { return draw(d, true); }

    // Its body does not end in a line break: deliver takes one line feed off
    // the end of what it reads.
    bool runnable(const Step& step, std::vector<std::string>&) const override {
        return step.body.empty() || (step.body.back() != '\n' && step.body.back() != '\r' &&
                                     step.body.rfind("\xEF\xBB\xBF", 0) != 0);
    }

    GroupRuns runs(const Model&, const Step& step) const override { return {{run_of(Run::Kind::deliver, step)}, {}}; }

    void judge(Judging& j, const Step& step) const override {
        const GroupRuns runs = j.model.runs(step);
        if (!j.seen.runs.empty()) j.model.judge_deliver(runs.together.front(), j.seen.runs.front(), false, j.number, j.out);
    }
};

// --- inbox: a .msg file in a perch's inbox, as an older sender leaves it -----------

class Inbox final : public Command {
public:
    std::string_view name() const override { return "inbox"; }
    std::vector<Field> fields() const override {
        return {{Role::agent, "agent"}, {Role::sender, "from"}, {Role::body, "body"}};
    }
    unsigned weight() const override { return 7; }

    Step generate(Draw& draw) const override {
        Step s = inbox_step(draw.pick(draw.perched()), "", "");
        s.sender = draw.sender(s.agent);
        s.body = draw.body();
        return s;
    }

    bool runnable(const Step& step, std::vector<std::string>& perched) const override {
        return has_perch(perched, step.agent);
    }

    void perform(Performing& home, const Step& step) const override {
        vell_testing::write_file_or_fail(
            perch_path(home.home, step.agent) / "inbox" / Model::inbox_file_name(home.index, home.clock),
            "__REPLY_TO__:" + step.sender + "\n" + step.body, "failed to write the inbox message");
    }

    void judge(Judging& j, const Step& step) const override {
        Model::Agent& agent = j.model.agent(step.agent);
        Model::Message m;
        m.origin = Model::Origin::inbox;
        m.sender = step.sender;
        m.body = step.body;
        m.due = Model::Due::maybe;  // a hook-check may hand it over; hook-idle leaves it for the poll
        m.step = j.number;
        m.inbox_file = Model::inbox_file_name(j.index, j.clock);
        agent.inbox.insert(m.inbox_file);
        agent.messages.push_back(m);
    }
};

// --- check: vell hook-check for a session ----------------------------------------

class Check final : public Command {
public:
    std::string_view name() const override { return "check"; }
    std::vector<Field> fields() const override { return {{Role::session, "session"}}; }
    unsigned weight() const override { return 27; }

    Step generate(Draw& draw) const override { return check_step(draw.held_session()); }

    GroupRuns runs(const Model&, const Step& step) const override { return {{run_of(Run::Kind::check, step)}, {}}; }

    void judge(Judging& j, const Step& step) const override {
        const GroupRuns runs = j.model.runs(step);
        for (const std::string& id : j.model.holders(step.session)) j.may_consume.insert(id);
        j.model.judge_checks(runs.together, {&j.seen.runs.front()}, j.clock, j.out);
        Model::judge_session_cache("hook-check", step.session, j.model.holders(step.session), j.seen, j.out);
    }
};

// --- idle: vell hook-idle for a session ------------------------------------------

class Idle final : public Command {
public:
    std::string_view name() const override { return "idle"; }
    std::vector<Field> fields() const override { return {{Role::session, "session"}}; }
    unsigned weight() const override { return 11; }

    Step generate(Draw& draw) const override { return idle_step(draw.held_session()); }

    GroupRuns runs(const Model&, const Step& step) const override { return {{run_of(Run::Kind::idle, step)}, {}}; }

    void judge(Judging& j, const Step& step) const override {
        using Due = Model::Due;
        using Known = Model::Known;
        const RunSeen& r = j.seen.runs.front();
        // hook-idle exits 0 and prints nothing at all, not even white
        // space: it hands nothing over, pending or not.
        if (r.exit_code != 0)
            j.out.push_back({"idle_exits_0", "hook-idle for session " + shown(step.session) +
                                                 " should exit 0, exit code " + std::to_string(r.exit_code) +
                                                 ", stderr: " + vell_common::message_text(r.stderr_text)});
        if (!r.stdout_text.empty())
            j.out.push_back({"idle_prints_nothing", "hook-idle for session " + shown(step.session) +
                                                        " should print nothing, got: " + vell_common::message_text(r.stdout_text)});
        // It marks its agent idle, and leaves .has-messages up while
        // messages wait.
        const std::vector<std::string> found = j.model.holders(step.session);
        for (const std::string& id : found) {
            Model::Agent& agent = j.model.agent(id);
            bool waiting = false;
            for (const Model::Message& m : agent.messages)
                waiting = waiting || m.due == Due::owed || m.due == Due::seeded || m.due == Due::maybe;
            agent.idle_ready = found.size() == 1 ? Known::present : Known::unknown;
            if (agent.has_messages == Known::present && !waiting) agent.has_messages = Known::unknown;
            if (agent.has_messages == Known::absent && waiting) agent.has_messages = Known::unknown;
        }
        // It neither takes nor adds an inbox file, the agent's or another's.
        j.inbox_unchanged = true;
    }
};

// --- group: delivers and hook-checks run at once, then a quiet hook-check ----------

class Group final : public Command {
public:
    std::string_view name() const override { return "group"; }
    unsigned weight() const override { return 7; }

    // Which commands a group holds.
    static bool holds(const Step& member) { return member.is("deliver") || member.is("check"); }

    Step generate(Draw& draw) const override {
        // Where what a fault makes the suite report must not hang on
        // timing, a hook-check in its place.
        if (!draw.options().groups) return check_step(draw.held_session());
        std::vector<Step> members;
        const std::size_t count = draw.rng().between(2, 6);
        for (std::size_t m = 0; m < count; ++m) {
            if (draw.rng().chance(50)) members.push_back(Deliver::draw(draw, false));
            else members.push_back(check_step(draw.session_of(draw.pick(draw.perched()))));
        }
        if (draw.rng().below(100) < draw.options().held_percent) hold(draw, members);
        return group_step(std::move(members));
    }

    // A schedule for the group: one run, the leader, held at a call while
    // the others start a little later, so that they land while it is held.
    // Where the leader is held: leader_holds.
    static void hold(Draw& draw, std::vector<Step>& members) {
        std::vector<std::size_t> checks;
        for (std::size_t m = 0; m < members.size(); ++m)
            if (members[m].is("check")) checks.push_back(m);
        const std::size_t leader = !checks.empty() && draw.rng().chance(55) ? checks[draw.rng().below(checks.size())]
                                                                            : draw.rng().below(members.size());
        const long usec = static_cast<long>(draw.rng().between(3, 4)) * 10000;
        // Its partner: a run of the group on the leader's agent, where
        // there is one to be (a deliver to the agent whose session a
        // check asks for, a check of a deliver's recipient).
        std::vector<std::size_t> others;
        for (std::size_t m = 0; m < members.size(); ++m)
            if (m != leader && members[m].is("check") != members[leader].is("check")) others.push_back(m);
        std::size_t partner_at = members.size();
        if (!others.empty()) {
            partner_at = others[draw.rng().below(others.size())];
            Step& partner = members[partner_at];
            if (members[leader].is("check")) {
                for (const std::string& id : draw.perched())
                    if (draw.session_of(id) == members[leader].session) partner.agent = id;
            } else {
                partner.session = draw.session_of(members[leader].agent);
            }
        }
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (m != leader) {
                // The partner starts once the leader has come to its call.
                members[m].hold = start_hold(static_cast<long>(draw.rng().between(m == partner_at ? 3 : 1, m == partner_at ? 5 : 2)) * 5000);
                continue;
            }
            const auto r = draw.rng().below(100);
            const std::vector<std::string> holds = leader_holds(members[m], usec);
            members[m].hold = holds[members[m].is("check") ? (r < 70 ? 0 : 1) : (r < 45 ? 0 : r < 75 ? 1 : 2)];
            // A deliver held between its calls carries, half the time, a
            // body of a few hundred bytes or more: long enough that a tool
            // writing it in pieces is seen between two of them.
            if (members[m].is("deliver") && members[m].body.size() < 200 && draw.rng().chance(50))
            {
                members[m].body += draw.text(draw.rng().between(200, 2000), true);
                while (members[m].body.back() == '\n' || members[m].body.back() == '\r') members[m].body.back() = '.';
            }
        }
    }

    // The calls a leader is held at, the likelier first: a check as it
    // takes its markers and its journal away (from its second unlink on:
    // the first is .idle-ready's, before its look); a deliver between a
    // first write transaction and a second, where it makes two (as it takes
    // the perch's lock again: the spool's own locks are still held at the
    // end of a commit), just after its first commit, or before it.
    static std::vector<std::string> leader_holds(const Step& leader, long usec) {
        const std::string d = std::to_string(usec);
        if (leader.is("check")) return {"unlink:delay_enter=" + d + ":when=2+", "rename:delay_enter=" + d + ":when=1+"};
        return {"flock:delay_enter=" + d + ":when=2", "unlink:delay_exit=" + d + ":when=1",
                "unlink:delay_enter=" + d + ":when=1"};
    }

    bool runnable(const Step& step, std::vector<std::string>& perched) const override {
        if (step.group.empty()) return false;
        for (const Step& member : step.group)
            if (!holds(member) || !member.command->runnable(member, perched)) return false;
        return true;
    }

    std::string text(const Step& step) const override {
        std::string out(name());
        for (const Step& member : step.group) {
            out += " [" + member.command->text(member) + "]";
            if (!member.hold.empty()) out += " hold=" + quote_text(member.hold);
        }
        return out;
    }

    void read(Step& step, LineReader& line) const override {
        if (line.inner()) line.bad("a group cannot hold a group");
        while (line.opens()) {
            Step member = line.bracketed();
            if (!holds(member)) line.bad("a group holds deliver and check only");
            if (line.value("hold", member.hold) && !valid_hold(member.hold))
                line.bad("a hold is SYSCALL:delay_enter=USEC or delay_exit=USEC, then :when=K or K+, separated by ;");
            step.group.push_back(std::move(member));
        }
        if (step.group.empty()) line.bad("an empty group");
    }

    // Its members one by one; a group of one made a plain step, alone or
    // followed by the hook-check a group runs after itself.
    bool shrink_parts(Shrinking& shrinking, std::size_t i) const override {
        bool any = false;
        for (std::size_t m = 0; shrinking.best()[i].group.size() > 1 && m < shrinking.best()[i].group.size();) {
            Sequence candidate = shrinking.best();
            candidate[i].group.erase(candidate[i].group.begin() + static_cast<std::ptrdiff_t>(m));
            if (shrinking.tried(candidate)) any = true;
            else ++m;
        }
        if (shrinking.best()[i].group.size() != 1) return any;
        const Step member = shrinking.best()[i].group.front();
        Sequence alone = shrinking.best();
        alone[i] = member;
        if (shrinking.tried(alone)) return true;
        const std::string session = quiet_session(shrinking.best(), i, member);
        if (session.empty()) return any;
        Sequence checked = alone;
        checked.insert(checked.begin() + static_cast<std::ptrdiff_t>(i) + 1, check_step(session));
        if (shrinking.tried(checked)) any = true;
        return any;
    }

    // Its holds, each taken away.
    bool shrink_values(Shrinking& shrinking, std::size_t i) const override {
        bool any = false;
        for (std::size_t m = 0; m < shrinking.best()[i].group.size(); ++m) {
            if (shrinking.best()[i].group[m].hold.empty()) continue;
            Sequence candidate = shrinking.best();
            candidate[i].group[m].hold.clear();
            if (shrinking.tried(candidate)) any = true;
        }
        return any;
    }

    // Its runs at once; the perches seen once they have ended; its quiet checks.
    void perform(Performing& home, const Step&) const override {
        const GroupRuns together{home.runs.together, {}};
        Performing first{home.home,    home.index,   home.clock, together, home.seen,
                         home.observe, home.session_cache_after_kill, nullptr};
        make_runs(first);
        if (home.between) {
            Seen seen;
            observe_home(home.home, home.observe, seen);
            *home.between = std::move(seen.perches);
        }
        const GroupRuns after{{}, home.runs.after};
        Performing second{home.home,    home.index,   home.clock, after, home.seen,
                          home.observe, home.session_cache_after_kill, nullptr};
        make_runs(second);
    }

    // The session of the check after a group whose one member is `member`
    // at step `at`: the check's own, or the recipient's as its last perch
    // before the group named it.
    static std::string quiet_session(const Sequence& steps, std::size_t at, const Step& member) {
        if (member.is("check")) return member.session;
        for (std::size_t j = at; j-- > 0;)
            if (steps[j].is("perch") && steps[j].agent == member.agent) return steps[j].session;
        return {};
    }

    GroupRuns runs(const Model& model, const Step& step) const override {
        GroupRuns runs;
        // After the group, one quiet hook-check for each session that
        // names one perch: the group's own, and the recipients'.
        std::set<std::string> sessions;
        for (const Step& member : step.group) {
            runs.together.push_back(member.command->runs(model, member).together.front());
            runs.together.back().hold = member.hold;
            if (member.is("check")) sessions.insert(member.session);
            else if (model.has_perch(member.agent)) sessions.insert(model.state().at(member.agent).session);
        }
        for (const std::string& session : sessions) {
            if (model.holders(session).size() != 1) continue;
            Run run;
            run.kind = Run::Kind::check;
            run.session = session;
            runs.after.push_back(run);
        }
        return runs;
    }

    // Its runs at once, by the serial orders of its runs (orders.cpp); then
    // each quiet check on its own, which hands over whatever is still owed.
    void judge(Judging& j, const Step& step) const override {
        const GroupRuns runs = j.model.runs(step);
        for (const Run& c : runs.together)
            if (c.kind == Run::Kind::check)
                for (const std::string& id : j.model.holders(c.session)) j.may_consume.insert(id);
        if (j.seen.runs.size() < runs.together.size() + runs.after.size()) return;
        judge_runs_at_once(j, step, runs);
        for (std::size_t i = 0; i < runs.after.size(); ++i) {
            const Run& quiet = runs.after[i];
            for (const std::string& id : j.model.holders(quiet.session)) j.may_consume.insert(id);
            j.model.judge_checks({quiet}, {&j.seen.runs[runs.together.size() + i]}, j.clock, j.out);
            Model::judge_session_cache("the group's quiet hook-check", quiet.session,
                                       {j.model.holders(quiet.session).front()}, j.seen, j.out);
        }
    }
};

const Perch kPerch;
const Seed kSeed;
const Deliver kDeliver;
const Inbox kInbox;
const Check kCheck;
const Idle kIdle;
const Group kGroup;

// The built-in commands, in the order the generator draws them: a new one
// goes here, and its weight is drawn after theirs.
const Command* const kBuiltIn[] = {&kPerch, &kSeed, &kDeliver, &kInbox, &kCheck, &kIdle, &kGroup, &kSeedMany};

struct Registry {
    std::vector<const Command*> all{std::begin(kBuiltIn), std::end(kBuiltIn)};
    std::vector<std::unique_ptr<Command>> added;
};
Registry& registry() {
    static Registry r;
    return r;
}

Step with(const Command& command, Step step) {
    step.command = &command;
    return step;
}

}  // namespace

const std::vector<const Command*>& commands() { return registry().all; }

const Command* find_command(std::string_view name) {
    for (const Command* c : commands())
        if (c->name() == name) return c;
    return nullptr;
}

void register_command(std::unique_ptr<Command> command) {
    Registry& r = registry();
    r.all.push_back(command.get());
    r.added.push_back(std::move(command));
}

bool Step::is(std::string_view name) const { return command != nullptr && command->name() == name; }

Step perch_step(std::string agent, std::string session) {
    Step s;
    s.agent = std::move(agent);
    s.session = std::move(session);
    return with(kPerch, std::move(s));
}

Step seed_step(std::string agent, std::string sender, std::string body, CreatedAt created, std::int64_t ttl,
               bool marker) {
    Step s;
    s.agent = std::move(agent);
    s.sender = std::move(sender);
    s.body = std::move(body);
    s.created = created;
    s.ttl = ttl;
    s.marker = marker;
    return with(kSeed, std::move(s));
}

Step deliver_step(std::string to, std::string sender, std::string body) {
    Step s;
    s.agent = std::move(to);
    s.sender = std::move(sender);
    s.body = std::move(body);
    return with(kDeliver, std::move(s));
}

Step inbox_step(std::string agent, std::string sender, std::string body) {
    Step s;
    s.agent = std::move(agent);
    s.sender = std::move(sender);
    s.body = std::move(body);
    return with(kInbox, std::move(s));
}

Step check_step(std::string session) {
    Step s;
    s.session = std::move(session);
    return with(kCheck, std::move(s));
}

Step idle_step(std::string session) {
    Step s;
    s.session = std::move(session);
    return with(kIdle, std::move(s));
}

Step group_step(std::vector<Step> members) {
    Step s;
    s.group = std::move(members);
    return with(kGroup, std::move(s));
}

std::vector<std::vector<Step>> held_forms(const std::vector<Step>& members) {
    std::vector<std::vector<Step>> out;
    for (std::size_t leader = 0; members.size() > 1 && leader < members.size(); ++leader) {
        for (const std::string& hold : Group::leader_holds(members[leader], 40000)) {
            std::vector<Step> form = members;
            for (std::size_t m = 0; m < form.size(); ++m) form[m].hold = m == leader ? hold : start_hold(20000);
            out.push_back(std::move(form));
        }
    }
    return out;
}

}  // namespace hook_model
