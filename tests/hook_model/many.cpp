// seed-many: a few dozen to a few hundred pending rows for one agent, seeded
// in one transaction, as a busy sender leaves them: far past any page a tool
// might hand over at a time. Each body is its own (the base text, then the
// row's number), so that each can be counted in the output.

#include "tests/hook_model/many.hpp"

#include <algorithm>

#include "tests/hook_model/run.hpp"
#include "tests/support/spool.hpp"

namespace hook_model {
namespace {
using Role = Field::Role;
}  // namespace

// The count is kept where a seed keeps its time to live.
std::vector<Field> SeedMany::fields() const {
    return {{Role::agent, "agent"}, {Role::sender, "from"}, {Role::body, "body"}, {Role::ttl, "count"}};
}

Step SeedMany::generate(Draw& draw) const {
    Step s;
    s.command = this;
    s.agent = draw.pick(draw.perched());
    s.sender = draw.sender(s.agent);
    s.body = draw.text(static_cast<std::size_t>(draw.rng().between(0, 12)), true);
    const auto r = draw.rng().below(100);
    s.ttl = r < 50 ? draw.rng().between(21, 60) : r < 85 ? draw.rng().between(61, 150) : draw.rng().between(151, 300);
    return s;
}

bool SeedMany::runnable(const Step& step, std::vector<std::string>& perched) const {
    return step.ttl >= 1 && step.ttl <= kMost && std::find(perched.begin(), perched.end(), step.agent) != perched.end();
}

// Fewer rows: half as many, just past twenty, one.
bool SeedMany::shrink_values(Shrinking& shrinking, std::size_t at) const {
    bool any = false;
    for (const std::int64_t count : {shrinking.best()[at].ttl / 2, std::int64_t{21}, std::int64_t{1}}) {
        if (count < 1 || count >= shrinking.best()[at].ttl) continue;
        Sequence candidate = shrinking.best();
        candidate[at].ttl = count;
        if (shrinking.tried(candidate)) any = true;
    }
    return any;
}

std::string SeedMany::body(const Step& step, std::int64_t k) {
    return step.body + " #" + std::to_string(k) + " of " + std::to_string(step.ttl) + ".";
}

void SeedMany::perform(Performing& home, const Step& step) const {
    std::vector<vell_testing::SeededRow> rows;
    for (std::int64_t k = 1; k <= step.ttl; ++k) rows.push_back({step.sender, body(step, k), 0, 0});
    vell_testing::seed_spool_messages(perch_path(home.home, step.agent), rows);
}

void SeedMany::judge(Judging& j, const Step& step) const {
    Model::Agent& agent = j.model.agent(step.agent);
    for (std::int64_t k = 1; k <= step.ttl; ++k) {
        Model::Message m;
        m.origin = Model::Origin::seeded;
        m.sender = step.sender;
        m.body = body(step, k);
        m.due = Model::Due::owed;
        m.step = j.number;
        agent.messages.push_back(std::move(m));
    }
}

const SeedMany kSeedMany;

}  // namespace hook_model
