#include "tests/hook_model/orders.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "tests/support/body_search.hpp"

namespace hook_model {
namespace {

// A search may visit this many orders' steps before it settles for the
// closest found so far.
constexpr std::size_t kNodeLimit = 20000;
// Orders that explain the group, of different effect, kept to merge.
constexpr std::size_t kExplainedLimit = 256;

// The agents a run may act on: a deliver's recipient, a check's holders.
std::set<std::string> touched(const Model& model, const Run& run) {
    if (run.kind == Run::Kind::deliver) return {run.agent};
    const std::vector<std::string> holders = model.holders(run.session);
    return {holders.begin(), holders.end()};
}

// What every explaining order agrees on: where they differ, a message may
// come (at most once) and a marker is unknown.
void merge(Model& into, const Model& other) {
    for (const auto& [id, theirs] : other.state()) {
        Model::Agent& ours = into.agent(id);
        for (std::size_t i = 0; i < ours.messages.size() && i < theirs.messages.size(); ++i)
            if (ours.messages[i].due != theirs.messages[i].due) ours.messages[i].due = Model::Due::maybe;
        if (ours.has_messages != theirs.has_messages) ours.has_messages = Model::Known::unknown;
        if (ours.idle_ready != theirs.idle_ready) ours.idle_ready = Model::Known::unknown;
        for (auto it = ours.inbox.begin(); it != ours.inbox.end();)
            it = theirs.inbox.count(*it) ? std::next(it) : ours.inbox.erase(it);
    }
}

struct Search {
    Judging& j;
    const Step& step;
    const GroupRuns& runs;
    std::vector<std::vector<std::size_t>> before;  // run i comes after each of these
    std::vector<std::set<std::string>> touches;  // touched() of each run
    bool exact = true;  // cut a branch at its first broken rule
    std::size_t nodes = 0;
    std::vector<Model> explained;  // the states the explaining orders leave

    std::optional<Model> best;
    std::vector<Violation> best_out;
    std::vector<std::size_t> best_order;
    std::size_t best_score = std::numeric_limits<std::size_t>::max();

    const RunSeen& seen(std::size_t i) const { return j.seen.runs[i]; }

    // What the order leaves once every run has been made: a deliver's
    // .has-messages goes up after its message is stored, so it may come
    // after any check that followed it; and the home as seen then.
    void finish(Model model, const std::vector<std::size_t>& order, std::vector<Violation> out) {
        // The group's messages in one order, whatever order they came in:
        // those of one sender and body stand for each other.
        for (const auto& [id, agent] : model.state()) {
            auto& messages = model.agent(id).messages;
            const auto first = std::find_if(messages.begin(), messages.end(),
                                            [&](const Model::Message& m) { return m.step == j.number; });
            std::stable_sort(first, messages.end(), [](const Model::Message& a, const Model::Message& b) {
                return std::tie(a.sender, a.body) < std::tie(b.sender, b.body);
            });
        }
        for (std::size_t i = 0; i < runs.together.size(); ++i) {
            const Run& run = runs.together[i];
            if (run.kind != Run::Kind::deliver || seen(i).exit_code != 0 || !model.has_perch(run.agent)) continue;
            Model::Agent& agent = model.agent(run.agent);
            if (agent.has_messages == Model::Known::absent) agent.has_messages = Model::Known::unknown;
        }
        if (!j.seen.between.empty()) {
            std::set<std::string> may_consume;
            for (const Run& run : runs.together)
                if (run.kind == Run::Kind::check)
                    for (const std::string& id : model.holders(run.session)) may_consume.insert(id);
            for (const std::string& id : may_consume) {
                Model::Agent& agent = model.agent(id);
                const auto p = j.seen.between.find(id);
                if (p == j.seen.between.end()) continue;
                for (auto it = agent.inbox.begin(); it != agent.inbox.end();)
                    it = p->second.inbox.count(*it) ? std::next(it) : agent.inbox.erase(it);
            }
            Seen between;
            between.perches = j.seen.between;
            std::vector<Violation> state;
            model.judge_markers_and_rows(step, between, may_consume, false, state);
            for (Violation& v : state) {
                v.message = "once the group's runs at once had ended, before its quiet hook-checks, " + v.message;
                out.push_back(std::move(v));
            }
        }
        if (exact && out.empty()) {
            if (explained.empty()) best_order = order;
            best_score = 0;
            explained.push_back(std::move(model));
            return;
        }
        if (out.size() < best_score) {
            best_score = out.size();
            best = std::move(model);
            best_out = std::move(out);
            best_order = order;
        }
    }

    void walk(const Model& model, std::vector<std::size_t>& order, std::vector<bool>& placed,
              const std::vector<Violation>& out) {
        if ((!exact && best_score == 0) || explained.size() >= kExplainedLimit || nodes >= kNodeLimit) return;
        ++nodes;
        if (order.size() == runs.together.size()) {
            finish(model, order, out);
            return;
        }
        for (std::size_t i = 0; i < runs.together.size(); ++i) {
            if (placed[i]) continue;
            const Run& run = runs.together[i];
            // Deliveries one after another are taken in one order only:
            // which of them came first changes nothing a check sees.
            if (run.kind == Run::Kind::deliver && !order.empty() && order.back() > i &&
                runs.together[order.back()].kind == Run::Kind::deliver)
                continue;
            // Runs that act on no agent in common, one after the other, are
            // taken in one order only too.
            if (!order.empty() && order.back() > i) {
                const auto& a = touches[order.back()];
                if (std::none_of(a.begin(), a.end(), [&](const std::string& id) { return touches[i].count(id); })) continue;
            }
            if (std::any_of(before[i].begin(), before[i].end(), [&](std::size_t d) { return !placed[d]; })) continue;
            Model next = model;
            std::vector<Violation> more = out;
            if (run.kind == Run::Kind::deliver) next.judge_deliver(run, seen(i), false, j.number, more);
            else next.judge_checks({run}, {&seen(i)}, j.clock, more);
            if (exact ? more.size() > out.size() : more.size() >= best_score) continue;
            placed[i] = true;
            order.push_back(i);
            walk(next, order, placed, more);
            order.pop_back();
            placed[i] = false;
        }
    }
};

std::string order_text(const GroupRuns& runs, const std::vector<std::size_t>& order) {
    std::string out;
    for (const std::size_t i : order) {
        if (!out.empty()) out += ", ";
        out += (runs.together[i].kind == Run::Kind::deliver ? "deliver " : "check ") + std::to_string(i + 1);
    }
    return out;
}

}  // namespace

void judge_runs_at_once(Judging& j, const Step& step, const GroupRuns& runs) {
    Search search{j, step, runs, std::vector<std::vector<std::size_t>>(runs.together.size()), {}, true, 0, {}, {}, {}, {},
                  std::numeric_limits<std::size_t>::max()};
    for (const Run& run : runs.together) search.touches.push_back(touched(j.model, run));
    // A check whose output holds a delivery's body, a body nothing else that
    // the check may hand over holds, comes after that delivery.
    for (std::size_t c = 0; c < runs.together.size(); ++c) {
        const Run& check = runs.together[c];
        if (check.kind != Run::Kind::check) continue;
        const std::vector<std::string> holders = j.model.holders(check.session);
        for (std::size_t d = 0; d < runs.together.size(); ++d) {
            const Run& deliver = runs.together[d];
            if (deliver.kind != Run::Kind::deliver) continue;
            if (std::find(holders.begin(), holders.end(), deliver.agent) == holders.end()) continue;
            if (distinctive_fragments(deliver.body).empty() || deliver.body.find(check.session) != std::string::npos)
                continue;
            bool alone = true;
            for (std::size_t o = 0; o < runs.together.size(); ++o)
                if (o != d && runs.together[o].kind == Run::Kind::deliver &&
                    runs.together[o].body.find(deliver.body) != std::string::npos)
                    alone = false;
            for (const auto& [id, agent] : j.model.state())
                for (const Model::Message& m : agent.messages)
                    if (m.body.find(deliver.body) != std::string::npos || m.sender.find(deliver.body) != std::string::npos)
                        alone = false;
            for (const std::string& id : holders)
                if (id.find(deliver.body) != std::string::npos) alone = false;
            if (alone && output_holds(j.seen.runs[c].stdout_text, deliver.body)) search.before[c].push_back(d);
        }
    }
    for (const bool exact : {true, false}) {
        search.exact = exact;
        search.nodes = 0;
        std::vector<std::size_t> order;
        std::vector<bool> placed(runs.together.size(), false);
        search.walk(j.model, order, placed, {});
        if (search.best_score == 0) break;
        // With no order found, the closest without the output's hints.
        if (!exact) break;
        for (auto& b : search.before) b.clear();
    }
    if (!search.best && search.explained.empty()) {
        j.out.push_back({"group_serial_order", "no serial order of the group's " + std::to_string(runs.together.size()) +
                                                   " runs could be judged within " + std::to_string(kNodeLimit) +
                                                   " steps of the search"});
        return;
    }
    if (!search.explained.empty()) {
        for (std::size_t k = 1; k < search.explained.size(); ++k) merge(search.explained.front(), search.explained[k]);
        j.model = std::move(search.explained.front());
        return;
    }
    j.model = std::move(*search.best);
    const std::string prefix = "no serial order of the group's runs explains what they did; the closest (" +
                               order_text(runs, search.best_order) + ") differs: ";
    for (Violation& v : search.best_out) {
        v.message = prefix + v.message;
        j.out.push_back(std::move(v));
    }
}

}  // namespace hook_model
