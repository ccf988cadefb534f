// The contract, as rules checked after every command of a sequence. Each
// rule says what every sound vell does; where the contract leaves a choice
// open (the output's layout and escaping, where delivered messages are kept,
// notes on standard error, whether created_at counts seconds or
// milliseconds, what happens to an empty body or to a message for an agent
// without a perch), the rule accepts every sound choice and asserts only
// what they all agree on.
//
// The model's state: the perches (agent id, the session its info record
// names), each agent's messages and what is still due of each (owed, maybe,
// handed over, expired), the markers it knows, the inbox files it put there,
// and how many deliveries the tool accepted.

#include "tests/hook_model/contract.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/shown_text.hpp"
#include "tests/hook_model/command.hpp"
#include "tests/support/body_search.hpp"
#include "tests/support/text.hpp"

namespace hook_model {
namespace {

// What the tool printed or left, in a message: escaped as a transcript
// shows it, on the message's line.
std::string tool_text(std::string_view bytes) { return vell_common::message_text(bytes); }

const char* origin_word(Model::Origin origin) {
    switch (origin) {
        case Model::Origin::seeded: return "seeded row";
        case Model::Origin::delivered: return "delivered message";
        case Model::Origin::inbox: return "inbox message";
    }
    return "message";
}

std::string message_name(const Model::Message& m) {
    return "the " + std::string(origin_word(m.origin)) + " of step " + std::to_string(m.step) + " (" + shown(m.body) +
           ")";
}

std::string known_word(bool present) { return present ? "present" : "absent"; }

// How far from its end a row's time to live must be for the model to say
// which side of it the tool sees: the tool reads its clock a little after
// the suite does.
constexpr std::int64_t kMarginSeconds = 20;

bool contains_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void collect_json_texts(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            out.push_back(key);
            collect_json_texts(item, out);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) collect_json_texts(item, out);
    }
}

}  // namespace

std::vector<std::string> find_distinctive_fragments(const std::string& body);

std::string shown(const std::string& text) {
    constexpr std::size_t kShown = 80;
    if (text.size() <= kShown) return quote_text(text);
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return quote_text(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::int64_t resolve_created(const CreatedAt& created, const Clock& clock) {
    switch (created.base) {
        case CreatedAt::Base::absolute: return created.offset;
        case CreatedAt::Base::now_seconds: return clock.seconds + created.offset;
        case CreatedAt::Base::now_milliseconds: return clock.milliseconds + created.offset;
    }
    return created.offset;
}

bool output_holds(const std::string& output, const std::string& text) {
    if (text.empty()) return false;
    // The same output is read for the same texts once per order a group's
    // search tries: the answers are kept per thread.
    thread_local std::map<std::pair<std::string, std::string>, bool> known;
    auto key = std::make_pair(output, text);
    if (const auto it = known.find(key); it != known.end()) return it->second;
    if (known.size() > 4096) known.clear();
    const bool holds = vell_testing::has_body(output, text);
    known.emplace(std::move(key), holds);
    return holds;
}

std::vector<std::string> distinctive_fragments(const std::string& body) {
    // Asked again and again of the same bodies (a group's orders judge each
    // run many times): kept per thread, for the bodies of one sequence.
    thread_local std::map<std::string, std::vector<std::string>> known;
    if (const auto it = known.find(body); it != known.end()) return it->second;
    if (known.size() > 4096) known.clear();
    return known[body] = find_distinctive_fragments(body);
}

std::vector<std::string> find_distinctive_fragments(const std::string& body) {
    // A text tells that a body was handed over only when no output's own
    // words or layout could hold it: long enough, not one character again
    // and again, and with a character that markup, JSON and notes written
    // in ASCII words leave alone (a non-ASCII one, or two of a few rare
    // ASCII signs).
    const auto distinctive = [](const std::string& text) {
        if (text.size() < 8) return false;
        std::set<char> kinds, rare;
        bool non_ascii = false;
        for (const char c : text) {
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') kinds.insert(c);
            if (static_cast<unsigned char>(c) >= 0x80) non_ascii = true;
            if (std::string_view("$%@~^|+*`").find(c) != std::string_view::npos) rare.insert(c);
        }
        return kinds.size() >= 5 && (non_ascii || rare.size() >= 2);
    };
    std::vector<std::string> out;
    if (!distinctive(body)) return out;
    out.push_back(body);
    constexpr std::size_t kStretch = 16;
    if (body.size() >= 2 * kStretch) {
        std::size_t head = kStretch;
        while (head < body.size() && (static_cast<unsigned char>(body[head]) & 0xC0) == 0x80) ++head;
        std::size_t tail = body.size() - kStretch;
        while (tail > 0 && (static_cast<unsigned char>(body[tail]) & 0xC0) == 0x80) --tail;
        for (std::string part : {body.substr(0, head), body.substr(tail)})
            if (distinctive(part)) out.push_back(std::move(part));
    }
    return out;
}

bool cache_names(const std::string& cache, const std::string& id) {
    if (contains_text(cache, id)) return true;
    std::vector<std::string> texts;
    nlohmann::json doc = nlohmann::json::parse(cache, nullptr, false);
    if (!doc.is_discarded()) {
        collect_json_texts(doc, texts);
    } else {
        for (std::size_t start = 0; start < cache.size();) {
            std::size_t end = cache.find('\n', start);
            if (end == std::string::npos) end = cache.size();
            nlohmann::json line = nlohmann::json::parse(cache.substr(start, end - start), nullptr, false);
            if (!line.is_discarded()) collect_json_texts(line, texts);
            start = end + 1;
        }
    }
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains_text(t, id); });
}

Model::Due Model::seeded_due(std::int64_t created_at, std::int64_t ttl, const Clock& clock) {
    // A row with ttl_seconds 0 never expires, whatever its created_at.
    if (ttl == 0) return Due::owed;
    if (ttl < 0) return Due::maybe;
    // Read as seconds, and read as milliseconds: a row is owed only when
    // both readings keep it alive, expired only when both let it expire.
    const auto side = [](std::int64_t now, std::int64_t end, std::int64_t margin) {
        if (now >= end + margin) return 1;   // expired
        if (now < end - margin) return -1;  // alive
        return 0;                            // too near to tell
    };
    const int seconds = side(clock.seconds, created_at + ttl, kMarginSeconds);
    const int millis = side(clock.milliseconds, created_at + ttl * 1000, kMarginSeconds * 1000);
    if (seconds == -1 && millis == -1) return Due::owed;
    if (seconds == 1 && millis == 1) return Due::expired;
    return Due::maybe;
}

std::string Model::inbox_file_name(std::size_t index, const Clock& clock) {
    return std::to_string(clock.nanoseconds) + "-" + std::to_string(10000 + index) + ".msg";
}

std::vector<std::string> Model::holders(const std::string& session) const {
    // An empty session id names no session, whatever a perch holds.
    std::vector<std::string> out;
    if (session.empty()) return out;
    for (const auto& [id, agent] : agents_)
        if (agent.perch && agent.session == session) out.push_back(id);
    return out;
}

std::vector<std::string> Model::agents() const {
    std::vector<std::string> out;
    for (const auto& [id, agent] : agents_) out.push_back(id);
    return out;
}

bool Model::has_perch(const std::string& agent) const {
    const auto it = agents_.find(agent);
    return it != agents_.end() && it->second.perch;
}

GroupRuns Model::runs(const Step& step) const { return step.command->runs(*this, step); }

// --- hook-check ---------------------------------------------------------------

void Model::judge_checks(const std::vector<Run>& checks, const std::vector<const RunSeen*>& seen,
                         const Clock& clock, std::vector<Violation>& out) {
    struct Output {
        const Run* run;
        const RunSeen* seen;
        std::vector<std::string> candidates;  // the agents whose perch holds the session
        std::vector<std::string> allowed;     // texts that may stand in it
    };
    // Every seeded row is judged by its time stamp as the check runs.
    std::map<const Message*, Due> due;
    for (auto& [id, agent] : agents_)
        for (Message& m : agent.messages) {
            if (m.due == Due::seeded) {
                const Due now = seeded_due(m.created_at, m.ttl, clock);
                if (now == Due::expired) m.due = Due::expired;
                due[&m] = now;
            } else {
                due[&m] = m.due;
            }
        }
    const auto may_come = [&](const Message& m) { return due[&m] == Due::owed || due[&m] == Due::maybe; };

    std::vector<Output> outputs;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        Output o{&checks[i], seen[i], holders(checks[i].session), {}};
        const std::string what = "hook-check for session " + shown(checks[i].session);
        // Every hook-check exits 0.
        if (o.seen->exit_code != 0)
            out.push_back({"check_exits_0", what + " should exit 0, exit code " + std::to_string(o.seen->exit_code) +
                                                ", stderr: " + tool_text(o.seen->stderr_text)});
        bool anything = false;
        o.allowed.push_back(checks[i].session);
        for (const std::string& id : o.candidates) {
            o.allowed.push_back(id);
            for (const Message& m : agents_.at(id).messages)
                if (may_come(m)) {
                    anything = true;
                    o.allowed.push_back(m.body);
                    if (!m.sent.empty()) o.allowed.push_back(m.sent);
                    o.allowed.push_back(m.sender);
                }
        }
        // With nothing that may be handed over (no perch holds the session,
        // or its agent has nothing pending), hook-check prints nothing but
        // white space.
        if (!anything && !vell_testing::trim_unicode_whitespace(o.seen->stdout_text).empty()) {
            const std::string whose = o.candidates.empty() ? "a session that no perch holds"
                                                           : "agent " + shown(o.candidates.front()) +
                                                                 ", which has nothing pending,";
            out.push_back({"check_prints_nothing_without_messages",
                           what + " for " + whose + " should print nothing, got: " + tool_text(o.seen->stdout_text)});
        }
        outputs.push_back(std::move(o));
    }

    // A text found in an output tells that a message was handed over only
    // when no other text that may stand there holds it.
    const auto explained = [](const Output& o, const std::string& text, const std::string* own_body) {
        return std::any_of(o.allowed.begin(), o.allowed.end(), [&](const std::string& t) {
            return (own_body == nullptr || t != *own_body) && contains_text(t, text);
        });
    };

    // No message is handed to an agent it is not for, and none that was
    // handed over already or has expired is handed over (again), not even a
    // part of it.
    for (const Output& o : outputs) {
        for (const auto& [id, agent] : agents_) {
            const bool theirs = std::find(o.candidates.begin(), o.candidates.end(), id) != o.candidates.end();
            for (const Message& m : agent.messages) {
                if (theirs && may_come(m)) continue;
                for (const std::string& part : distinctive_fragments(m.body)) {
                    if (explained(o, part, nullptr) || !output_holds(o.seen->stdout_text, part)) continue;
                    const std::string why = !theirs                  ? "is for agent " + shown(id)
                                            : m.due == Due::handed   ? "was handed over already"
                                                                     : "has expired";
                    out.push_back({"message_not_handed_over",
                                   "hook-check for session " + shown(o.run->session) + " should not hand over " +
                                       message_name(m) + (part == m.body ? "" : " or any part of it") + ", which " +
                                       why + ", got: " + tool_text(o.seen->stdout_text)});
                    break;
                }
            }
        }
    }

    // Messages that may come, by agent and body (the same body may be sent
    // more than once, and then comes as often).
    for (auto& [id, agent] : agents_) {
        std::vector<std::size_t> reading;  // the outputs whose session this agent's perch holds
        bool sole = false;                  // one of them names this agent alone
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& c = outputs[i].candidates;
            if (std::find(c.begin(), c.end(), id) == c.end()) continue;
            reading.push_back(i);
            sole = sole || c.size() == 1;
        }
        if (reading.empty()) continue;
        std::map<std::string, std::vector<Message*>> by_body;
        for (Message& m : agent.messages)
            if (may_come(m)) by_body[m.body].push_back(&m);
        // Of messages with one body, those owed are the ones handed over first.
        for (auto& [body, messages] : by_body)
            std::stable_partition(messages.begin(), messages.end(), [&](Message* m) { return due[m] == Due::owed; });
        for (auto& [body, messages] : by_body) {
            const std::size_t owed = static_cast<std::size_t>(
                std::count_if(messages.begin(), messages.end(), [&](Message* m) { return due[m] == Due::owed; }));
            std::size_t total = 0;         // occurrences over the outputs
            std::size_t holding = 0;       // outputs that tell they hold it
            std::size_t holding_sole = 0;  // ... of them, those of this agent alone
            std::size_t over = 0;          // occurrences in one of those past what may stand there
            for (const std::size_t i : reading) {
                const std::size_t n = body.empty() ? 0 : vell_testing::count_body(outputs[i].seen->stdout_text, body);
                total += n;
                if (n > 0 && !distinctive_fragments(body).empty() && !explained(outputs[i], body, &body)) {
                    ++holding;
                    if (outputs[i].candidates.size() == 1) {
                        ++holding_sole;
                        // Each message that may come of this body (or sent
                        // as it, a leading U+FEFF kept) may stand once.
                        const auto& allowed = outputs[i].allowed;
                        const auto may = static_cast<std::size_t>(std::count(allowed.begin(), allowed.end(), body));
                        if (n > may) over = n;
                    }
                }
            }
            // A hook-check of the agent hands over every message it is owed,
            // whole: a body sent k times is found k times.
            if (sole && owed > 0 && !body.empty() && total < owed) {
                const Message& first = **std::find_if(messages.begin(), messages.end(),
                                                      [&](Message* m) { return due[m] == Due::owed; });
                std::string what = outputs.size() == 1 ? "hook-check for session " + shown(outputs[0].run->session)
                                                       : "one of the " + std::to_string(outputs.size()) +
                                                             " hook-checks of the group and after it";
                std::string got;
                for (const std::size_t i : reading) got += outputs[i].seen->stdout_text;
                out.push_back({"owed_message_handed_over",
                               what + " should hand over " + message_name(first) + " to agent " + shown(id) +
                                   (owed > 1 ? ", sent " + std::to_string(owed) + " times, as often" : "") +
                                   ", found " + std::to_string(total) + " times, got: " + tool_text(got)});
            }
            // ... and never one of them twice: by two checks, twice in one
            // output, or again later.
            if (holding > messages.size() || over > 0)
                out.push_back({"handed_over_once",
                               message_name(*messages.front()) + " should be handed over once, but " +
                                   (holding > messages.size()
                                        ? std::to_string(holding) + " of the hook-checks of the group and after it hold it"
                                        : "the output holds it " + std::to_string(over) + " times")});
            // What the checks of this agent alone hold is handed over, and
            // so is what it is owed when one ran (or the rule above said
            // otherwise). What only a check of a session that several
            // perches hold shows may be another agent's message of the same
            // body: it may still come, at most once.
            std::size_t handed = sole ? std::max(owed, holding_sole) : 0;
            for (Message* m : messages) {
                if (handed == 0) {
                    if (!sole && due[m] == Due::owed) m->due = Due::maybe;
                    continue;
                }
                m->due = Due::handed;
                --handed;
            }
        }
    }

    // A message comes whole or not at all: a distinctive part of one that
    // may come, without the whole of it, is a torn message (as a deliver
    // killed partway may leave one), however often it is handed over later.
    for (const Output& o : outputs) {
        for (const std::string& id : o.candidates) {
            for (const Message& m : agents_.at(id).messages) {
                if (!may_come(m)) continue;
                const std::vector<std::string> parts = distinctive_fragments(m.body);
                if (parts.size() < 2 || output_holds(o.seen->stdout_text, m.body)) continue;
                for (std::size_t p = 1; p < parts.size(); ++p) {
                    if (explained(o, parts[p], &m.body) || !output_holds(o.seen->stdout_text, parts[p])) continue;
                    out.push_back({"message_comes_whole", "hook-check for session " + shown(o.run->session) +
                                                              " should hand over " + message_name(m) +
                                                              " whole or not at all, it holds a part of it: " +
                                                              tool_text(o.seen->stdout_text)});
                    break;
                }
            }
        }
    }

    // An output that hands a message over is the hook's JSON with the
    // vell_messages element: it contains "hookSpecificOutput" and
    // "vell_messages". That is a check on its own whose agent was owed a
    // message, or any check that is seen to hold one.
    for (const Output& o : outputs) {
        if (o.candidates.size() != 1) continue;
        bool hands_over = false;
        for (const Message& m : agents_.at(o.candidates.front()).messages) {
            if (due[&m] != Due::owed && due[&m] != Due::maybe) continue;
            hands_over = hands_over || (outputs.size() == 1 && due[&m] == Due::owed) ||
                         (!distinctive_fragments(m.body).empty() && output_holds(o.seen->stdout_text, m.body));
        }
        if (!hands_over) continue;
        for (const char* word : {"hookSpecificOutput", "vell_messages"})
            if (!contains_text(o.seen->stdout_text, word))
                out.push_back({"check_output_form", "hook-check for session " + shown(o.run->session) +
                                                        " hands messages over, so its output should contain " +
                                                        word + ", got: " + tool_text(o.seen->stdout_text)});
    }

    // Markers. A hook-check marks its agent busy: .idle-ready is gone. Once it
    // has handed messages over, .has-messages is gone too; when it handed
    // nothing over, a stale marker may stay or go.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        for (const std::string& id : o.candidates) {
            Agent& agent = agents_.at(id);
            if (o.candidates.size() > 1) {
                agent.idle_ready = Known::unknown;
                agent.has_messages = Known::unknown;
                continue;
            }
            agent.idle_ready = Known::absent;
            bool handed = false, pending = false;
            for (const Message& m : agent.messages) {
                handed = handed || (m.due == Due::handed && may_come(m));
                pending = pending || m.due == Due::maybe || m.due == Due::seeded || m.due == Due::owed;
            }
            if (outputs.size() > 1) agent.has_messages = Known::unknown;
            else if (handed) agent.has_messages = Known::absent;
            else if (agent.has_messages == Known::present || pending) agent.has_messages = Known::unknown;
        }
    }
}

// --- every step: markers, inbox, spool rows ----------------------------------------

void Model::judge_markers_and_rows(const Step& step, const Seen& seen, const std::set<std::string>& may_consume,
                                   bool inbox_unchanged, std::vector<Violation>& out) {
    const std::string after = "after " + step_text(step).substr(0, 120) + ": ";
    for (auto& [id, agent] : agents_) {
        if (!agent.perch) continue;
        const auto it = seen.perches.find(id);
        if (it == seen.perches.end()) continue;
        const PerchSeen& p = it->second;
        // hook-idle neither takes nor adds an inbox file, the agent's or another's.
        if (inbox_unchanged && agent.seen_inbox && p.inbox != *agent.seen_inbox)
            out.push_back({"inbox_files_left_in_place", after + "the inbox of agent " + shown(id) + " should hold the " +
                                                            std::to_string(agent.seen_inbox->size()) +
                                                            " .msg files it held before, it holds " +
                                                            std::to_string(p.inbox.size())});
        agent.seen_inbox = p.inbox;
        // A perch stays: no command removes an agent's directory.
        if (!p.exists) {
            out.push_back({"perch_kept", after + "the perch of agent " + shown(id) + " should still exist"});
            continue;
        }
        // The markers are what the model knows of them.
        const std::string of_agent = " of agent " + shown(id);
        const auto judge_marker = [&](const char* rule, const char* marker, Known known, bool present) {
            if (known != Known::unknown && present != (known == Known::present))
                out.push_back({rule, after + marker + of_agent + " should be " + known_word(known == Known::present) +
                                         ", it is " + known_word(present)});
        };
        judge_marker("has_messages_marker", ".has-messages", agent.has_messages, p.has_messages);
        judge_marker("idle_ready_marker", ".idle-ready", agent.idle_ready, p.idle_ready);
        // Inbox .msg files stay where they were put; only a hook-check of the
        // agent may take one (to hand its message over).
        if (!may_consume.count(id))
            for (const std::string& name : agent.inbox)
                if (!p.inbox.count(name)) {
                    std::size_t written = 0;
                    for (const Message& m : agent.messages)
                        if (m.inbox_file == name) written = m.step;
                    out.push_back({"inbox_files_left_in_place", after + "the inbox file of step " +
                                                                    std::to_string(written) + " of agent " + shown(id) +
                                                                    " should still be there"});
                }

        // Spool rows. A seeded row that was handed over is kept, marked
        // delivered; one still owed stays pending; a row pending is a message
        // not yet handed over; a row delivered is one handed over (or one
        // that expired or may have).
        std::int64_t seeded_handed = 0, seeded_owed = 0, unhanded = 0, owed = 0, all = 0;
        for (const Message& m : agent.messages) {
            ++all;
            if (m.due != Due::handed) ++unhanded;
            if (m.due == Due::owed) ++owed;
            if (m.origin != Origin::seeded) continue;
            if (m.due == Due::handed) ++seeded_handed;
            if (m.due == Due::seeded && m.ttl == 0) ++seeded_owed;
        }
        owed += seeded_owed;
        const std::string spool = "the spool of agent " + shown(id);
        if (!p.rows) {
            if (seeded_handed + seeded_owed > 0)
                out.push_back({"spool_rows_kept", after + spool + " should still hold its messages table with " +
                                                      std::to_string(seeded_handed + seeded_owed) + " seeded rows"});
            continue;
        }
        const SpoolCounts& rows = *p.rows;
        const auto counts = " (" + std::to_string(rows.delivered) + " delivered, " + std::to_string(rows.pending) +
                            " pending)";
        if (rows.delivered < seeded_handed)
            out.push_back({"spool_rows_kept", after + spool + " should hold at least " + std::to_string(seeded_handed) +
                                                  " delivered rows, the seeded rows handed over" + counts});
        if (rows.pending < seeded_owed)
            out.push_back({"spool_rows_pending", after + spool + " should hold at least " + std::to_string(seeded_owed) +
                                                     " pending rows, seeded and not handed over yet" + counts});
        if (rows.pending > unhanded)
            out.push_back({"spool_rows_pending", after + spool + " should hold at most " + std::to_string(unhanded) +
                                                     " pending rows, the messages not handed over yet" + counts});
        if (rows.delivered > all - owed)
            out.push_back({"spool_rows_delivered", after + spool + " should hold at most " +
                                                       std::to_string(all - owed) +
                                                       " delivered rows: messages still owed are not delivered" +
                                                       counts});
    }
}

// --- deliver ---------------------------------------------------------------------

// A deliver. To an agent with a perch it exits 0 and raises
// .has-messages, and the message is owed to the agent's next hook-check;
// an empty body, or an empty sender id, may be refused (any exit code, a
// note) or stored; a leading U+FEFF may be kept or taken for an encoding
// mark. To an
// agent without a perch the tool may refuse or keep the message: it may
// come, at most once, once a perch exists.
void Model::judge_deliver(const Run& run, const RunSeen& r, bool in_group, std::size_t number,
                      std::vector<Violation>& out) {
    Agent& agent = agents_[run.agent];
    Message m;
    m.origin = Origin::delivered;
    m.sender = run.sender;
    // A U+FEFF that starts the input may be taken for an encoding mark,
    // not text: what follows it is the body either way.
    if (run.body.rfind("\xEF\xBB\xBF", 0) == 0) {
        m.body = run.body.substr(3);
        m.sent = run.body;
    } else {
        m.body = run.body;
    }
    m.step = number;
    if (!agent.perch || m.body.empty() || run.sender.empty()) {
        if (r.exit_code == 0) {
            m.due = Due::maybe;
            agent.messages.push_back(m);
            ++agent.stored;
            if (agent.perch) agent.has_messages = Known::unknown;
        }
        return;
    }
    if (r.exit_code != 0) {
        out.push_back({"deliver_exits_0", "deliver to agent " + shown(run.agent) + " from " + shown(run.sender) +
                                              " should exit 0, exit code " + std::to_string(r.exit_code) +
                                              ", stderr: " + tool_text(r.stderr_text)});
        return;
    }
    m.due = Due::owed;
    agent.messages.push_back(m);
    ++agent.stored;
    agent.has_messages = in_group ? Known::unknown : Known::present;
    // Whether a deliver leaves the recipient's .idle-ready is its own choice.
    agent.idle_ready = Known::unknown;
}

// --- the session cache ------------------------------------------------------------

// After a hook-check that found a perch, the session cache names the session
// and the agent found for it.
void Model::judge_session_cache(const std::string& what, const std::string& session,
                                const std::vector<std::string>& found, const Seen& seen,
                                std::vector<Violation>& out) {
    if (!found.empty()) {
        const bool named =
            seen.session_cache && cache_names(*seen.session_cache, session) &&
            std::any_of(found.begin(), found.end(), [&](const std::string& a) { return cache_names(*seen.session_cache, a); });
        if (!named)
            out.push_back({"session_cache", "after " + what + " for session " + shown(session) +
                                                ", .session-cache should name the session and agent " +
                                                shown(found.front()) + ", got: " +
                                                (seen.session_cache ? tool_text(*seen.session_cache) : "(no file)")});
    }
}

// --- a step ---------------------------------------------------------------------

std::vector<Violation> Model::apply(std::size_t index, const Step& step, const Clock& clock, const Seen& seen) {
    std::vector<Violation> out;
    std::set<std::string> may_consume;
    const std::size_t number = index + 1;
    Judging judging{*this, index, number, clock, seen, out, may_consume};
    step.command->judge(judging, step);
    for (auto& [id, agent] : agents_)
        if (may_consume.count(id))
            for (auto it = agent.inbox.begin(); it != agent.inbox.end();) {
                const auto p = seen.perches.find(id);
                it = p != seen.perches.end() && !p->second.inbox.count(*it) ? agent.inbox.erase(it) : std::next(it);
            }
    judge_markers_and_rows(step, seen, may_consume, judging.inbox_unchanged, out);
    for (Violation& v : out) v.message = "step " + std::to_string(number) + ": " + v.message;
    return out;
}

}  // namespace hook_model
