// The model suite's own parts: the rules judged against hand-made
// observations (a rule that accepts a broken one is a defect, a rule that
// refuses a sound one is too), the generator, the text form of sequences
// and the shrinker.

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/build_paths.hpp"
#include "common/utf8.hpp"
#include "runner/platform/test_support.hpp"
#include "tests/hook_model/command.hpp"
#include "tests/hook_model/contract.hpp"
#include "tests/hook_model/explore.hpp"
#include "tests/hook_model/generate.hpp"
#include "tests/hook_model/sequence.hpp"
#include "tests/hook_model/shrink.hpp"

namespace {

using namespace hook_model;

// --- the rules ----------------------------------------------------------------

constexpr std::int64_t kNow = 1800000000;

// Drives a model step by step. Each step is shown what a sound tool leaves
// behind (from the model's own state after the step), changed by `broken`.
class Judge {
public:
    // One fixed moment in seconds, milliseconds and nanoseconds, so that no verdict hangs on the
    // machine's time. The three must stay in step; the largest, 1.8e18, still fits a signed 64-bit
    // number, whose limit is about 9.2e18.
    Clock clock{kNow, kNow * 1000, kNow * 1000000000};

    // Returns the names of the rules the step broke, in the order the model reports them; an empty
    // list means the step was accepted. The step is applied twice: to a copy of the model, which
    // tells what state to show, and then to the model itself, which judges that state after
    // `broken` has changed it.
    std::vector<std::string> step(const Step& s, std::vector<RunSeen> runs = {},
                                  const std::function<void(Seen&)>& broken = {}) {
        // The copy is given the runs as well, since what they printed decides what still waits
        // afterwards; `runs` may be moved from only after this.
        Seen probe;
        probe.runs = runs;
        Model after = model_;
        // What the copy finds wrong is dropped, and index_ does not move yet, so both calls judge
        // the step under the same number.
        after.apply(index_, s, clock, probe);  // no perches shown: only the runs are judged
        Seen seen;
        seen.runs = std::move(runs);
        for (const auto& [id, agent] : after.state()) {
            // An agent the model holds without a perch gets no entry in `perches`.
            if (!agent.perch) continue;
            PerchSeen p;
            p.exists = true;
            // A marker is shown only where the model is sure of it: a state other than present
            // becomes absent, and a test that needs it otherwise sets it in `broken`.
            p.has_messages = agent.has_messages == Model::Known::present;
            p.idle_ready = agent.idle_ready == Model::Known::present;
            p.inbox = agent.inbox;
            SpoolCounts rows;
            bool seeded = false;
            for (const Model::Message& m : agent.messages) {
                if (m.origin != Model::Origin::seeded) continue;
                seeded = true;
                if (m.due == Model::Due::handed) ++rows.delivered;
                else if (m.due == Model::Due::seeded) ++rows.pending;
            }
            // Left unset for an agent with no seeded message: having no counts to show is not the
            // same as showing counts of zero.
            if (seeded) p.rows = rows;
            seen.perches[id] = p;
            // Entries are not taken out again: after a second perch with a new session the old one
            // still names the agent, and of two perches with one session the last visited stands.
            if (!agent.session.empty()) cache_[agent.session] = id;
        }
        nlohmann::json cache = cache_;
        seen.session_cache = cache.dump();
        // Comes last, so that a test changes one detail of a complete observation and can overrule
        // what was derived above.
        if (broken) broken(seen);
        std::vector<std::string> rules;
        // The one place where the real model and the step number advance.
        for (const Violation& v : model_.apply(index_++, s, clock, seen)) rules.push_back(v.rule);
        return rules;
    }

private:
    // The members are plain values, so copying a Judge forks its history; tests do so to try two
    // outputs from the same state.
    Model model_;
    std::size_t index_ = 0;
    std::map<std::string, std::string> cache_;
};

Step perch(std::string agent, std::string session) { return perch_step(std::move(agent), std::move(session)); }
// The default sender is the one handed() writes into its from attribute.
Step deliver(std::string to, std::string body, std::string from = "friend") {
    return deliver_step(std::move(to), std::move(from), std::move(body));
}
// By default a row has ttl 0, which the time-to-live test below treats as not expiring, so a later
// check owes it.
Step seed(std::string agent, std::string body, CreatedAt created = {}, std::int64_t ttl = 0) {
    return seed_step(std::move(agent), "friend", std::move(body), created, ttl);
}
Step check(std::string session) { return check_step(std::move(session)); }
Step idle(std::string session) { return idle_step(std::move(session)); }
Step inbox(std::string agent, std::string body) {
    return inbox_step(std::move(agent), "late-sender", std::move(body));
}

// A sound hook-check output: the bodies as XML text with entities inside a
// JSON string.
std::string handed(const std::vector<std::string>& bodies) {
    std::string xml = "<vell_messages>";
    for (const std::string& body : bodies) {
        std::string text;
        // Going byte by byte is enough: the escaped characters are ASCII, and no byte of a longer
        // UTF-8 character equals one of them. The ampersand of an entity just written is not
        // looked at again, so nothing is escaped twice.
        for (const char c : body) {
            if (c == '<') text += "&lt;";
            else if (c == '&') text += "&amp;";
            else if (c == '>') text += "&gt;";
            else text += c;
        }
        xml += "<message from=\"friend\">" + text + "</message>";
    }
    xml += "</vell_messages>";
    nlohmann::json out;
    out["hookSpecificOutput"]["hookEventName"] = "UserPromptSubmit";
    out["hookSpecificOutput"]["additionalContext"] = xml;
    // dump escapes the quotes of the XML for the JSON string and throws on text that is not UTF-8,
    // so a test that cuts a body has to cut between characters. handed({}) is still output: an
    // envelope with no message in it.
    return out.dump() + "\n";
}

// The fields are the exit code, standard output, standard error and whether a kill step ended the
// run.
RunSeen ran(std::string out = "", int exit_code = 0) { return {exit_code, std::move(out), "", false}; }
// A run its kill step ended (SIGKILL).
RunSeen killed_run() { return {-9, "", "", true}; }

const std::string kBody = "caf\xC3\xA9 & <tea> at 5 \xF0\x9F\x9A\x80";  // distinctive: non-ASCII
// Two literals, since a c directly after \xA4 would be read as one more hex digit of the escape.
const std::string kOther = "n\xC3\xA4" "chste Woche, \xE6\xBC\xA2\xE5\xAD\x97";

using Rules = std::vector<std::string>;

// The sound path: the first check takes the message, so the second has nothing to hand over and
// hook-idle stays silent. The state shown is the one Judge derives, so empty lists here also show
// that the model accepts its own prediction.
TEST(ModelRules, DeliverThenCheckHandsOverOnceAndClearsTheMarkers) {
    Judge j;
    EXPECT_EQ(j.step(perch("a", "s1")), Rules{});
    EXPECT_EQ(j.step(deliver("a", kBody), {ran()}), Rules{});
    EXPECT_EQ(j.step(check("s1"), {ran(handed({kBody}))}), Rules{});
    EXPECT_EQ(j.step(check("s1"), {ran("\n")}), Rules{});  // white space is nothing
    EXPECT_EQ(j.step(idle("s1"), {ran()}), Rules{});
}

// Each row spoils one observation of the steps perch, deliver and check and leaves the others
// sound. The rule named in the row has to be among those broken; the test does not ask that it be
// the only one.
TEST(ModelRules, EveryBrokenObservationOfADeliverAndACheckIsRefused) {
    struct Row {
        const char* what;
        RunSeen deliver_run;
        std::function<void(Seen&)> after_deliver;
        RunSeen check_run;
        std::function<void(Seen&)> after_check;
        std::string rule;
    };
    const auto no_marker = [](Seen& s) { s.perches["a"].has_messages = false; };
    const auto marker_left = [](Seen& s) { s.perches["a"].has_messages = true; };
    const auto idle_left = [](Seen& s) { s.perches["a"].idle_ready = true; };
    const auto no_cache = [](Seen& s) { s.session_cache.reset(); };
    // The session is in the cache but leads to another agent, so a cache that is merely present
    // does not pass.
    const auto cache_without_agent = [](Seen& s) { s.session_cache = R"({"s1":"someone"})"; };
    // The cut body is the first 10 bytes, which end on a whole character (the é takes bytes 4 and
    // 5). handed can therefore still write it as JSON, and the row is refused for the missing
    // rest.
    const std::vector<Row> rows = {
        {"deliver exits 1", ran("", 1), {}, ran(handed({kBody})), {}, "deliver_exits_0"},
        {"deliver raises no marker", ran(), no_marker, ran(handed({kBody})), {}, "has_messages_marker"},
        {"check drops the body", ran(), {}, ran(handed({})), {}, "owed_message_handed_over"},
        {"check cuts the body", ran(), {}, ran(handed({kBody.substr(0, 10)})), {}, "owed_message_handed_over"},
        {"check exits 1", ran(), {}, ran(handed({kBody}), 1), {}, "check_exits_0"},
        {"check without the hook's JSON", ran(), {}, ran("<vell_messages>" + kBody + "</vell_messages>"), {},
         "check_output_form"},
        {"check leaves .has-messages", ran(), {}, ran(handed({kBody})), marker_left, "has_messages_marker"},
        {"check leaves .idle-ready", ran(), {}, ran(handed({kBody})), idle_left, "idle_ready_marker"},
        {"check writes no cache", ran(), {}, ran(handed({kBody})), no_cache, "session_cache"},
        {"the cache lacks the agent", ran(), {}, ran(handed({kBody})), cache_without_agent, "session_cache"},
    };
    for (const Row& row : rows) {
        Judge j;
        Rules seen;
        // A braced list is evaluated from left to right, so the three steps reach the model in
        // this order; the arguments of an ordinary call would have no fixed order.
        for (const Rules& r : {j.step(perch("a", "s1")), j.step(deliver("a", kBody), {row.deliver_run}, row.after_deliver),
                               j.step(check("s1"), {row.check_run}, row.after_check)})
            seen.insert(seen.end(), r.begin(), r.end());
        EXPECT_NE(std::find(seen.begin(), seen.end(), row.rule), seen.end()) << row.what;
    }
}

TEST(ModelRules, AMessageComesOnlyToItsAgentAndOnlyOnce) {
    {
        // Agent a has the message, but the hook of ab prints it. Two rules break: ab was owed
        // nothing, so silence was due, and the text belongs to another agent, whose id is a prefix
        // of its own.
        Judge j;
        j.step(perch("a", "s1"));
        j.step(perch("ab", "s2"));  // an id that extends another
        j.step(deliver("a", kBody), {ran()});
        EXPECT_EQ(j.step(check("s2"), {ran(handed({kBody}))}),
                  (Rules{"check_prints_nothing_without_messages", "message_not_handed_over"}));
    }
    {
        Judge j;
        j.step(perch("a", "s1"));
        j.step(deliver("a", kBody), {ran()});
        j.step(deliver("a", kOther), {ran()});
        j.step(check("s1"), {ran(handed({kBody, kOther}))});
        j.step(deliver("a", "fresh"), {ran()});
        // Handed over again next to a new message.
        EXPECT_EQ(j.step(check("s1"), {ran(handed({"fresh", kOther}))}), Rules{"message_not_handed_over"});
    }
    {
        Judge j;
        j.step(perch("a", "s1"));
        j.step(deliver("a", kBody), {ran()});
        // Half of a long body is still a leak.
        const std::string half = kOther + kOther + kOther;
        // This body is one text of 22 bytes three times over, 66 bytes in all; the last check
        // leaks the first 22, and that is enough to be recognised.
        j.step(deliver("a", half), {ran()});
        j.step(check("s1"), {ran(handed({kBody, half}))});
        EXPECT_EQ(j.step(check("s1"), {ran(handed({half.substr(0, kOther.size())}))}),
                  (Rules{"check_prints_nothing_without_messages", "message_not_handed_over"}));
    }
    {
        Judge j;
        j.step(perch("a", "s1"));
        // For a session that no perch holds even an empty JSON object is too much; white space
        // would pass, as the first test shows.
        EXPECT_EQ(j.step(check("nobody"), {ran("{}")}), Rules{"check_prints_nothing_without_messages"});
    }
}

TEST(ModelRules, TheSameBodyTwiceComesTwice) {
    Judge j;
    j.step(perch("a", "s1"));
    j.step(deliver("a", kBody), {ran()});
    j.step(seed("a", kBody), {});
    // Copied before the check, which changes the state it judges: one branch prints the body once
    // and misses a message, the other prints it twice and is sound.
    Judge sound = j;
    EXPECT_EQ(j.step(check("s1"), {ran(handed({kBody}))}), Rules{"owed_message_handed_over"});
    EXPECT_EQ(sound.step(check("s1"), {ran(handed({kBody, kBody}))}), Rules{});
}

// One output holds a body as often as messages of it may come: a row seeded
// with a leading U+FEFF and a deliver of the same text (whose mark may be
// kept or dropped) may stand twice, never three times.
TEST(ModelRules, OneOutputHoldsABodyAsOftenAsItsMessagesMayCome) {
    const std::string marked = "\xEF\xBB\xBF" + kBody;
    Judge j;
    j.step(perch("a", "s1"));
    j.step(seed("a", marked), {});
    j.step(deliver("a", marked), {ran()});
    // The same kind of fork, for three copies against the two messages, one seeded and one
    // delivered.
    Judge thrice = j;
    EXPECT_EQ(j.step(check("s1"), {ran(handed({marked, marked}))}), Rules{});
    EXPECT_EQ(thrice.step(check("s1"), {ran(handed({marked, marked, marked}))}), Rules{"handed_over_once"});
}

TEST(ModelRules, SpoolRowsAreMarkedAndKept) {
    // The counts are delivered, then pending. After a check that handed the seeded row over, the
    // sound pair is 1 and 0; in these three the row is deleted, still pending, or the spool shows
    // no counts at all.
    const auto deleted = [](Seen& s) { s.perches["a"].rows = SpoolCounts{0, 0}; };
    const auto left = [](Seen& s) { s.perches["a"].rows = SpoolCounts{0, 1}; };
    const auto gone = [](Seen& s) { s.perches["a"].rows.reset(); };
    for (const auto& [broken, rule] : std::vector<std::pair<std::function<void(Seen&)>, std::string>>{
             {deleted, "spool_rows_kept"}, {left, "spool_rows_kept"}, {gone, "spool_rows_kept"}}) {
        Judge j;
        j.step(perch("a", "s1"));
        j.step(seed("a", kBody));
        // The output is sound, so a broken rule can only come from the row counts.
        const Rules rules = j.step(check("s1"), {ran(handed({kBody}))}, broken);
        EXPECT_NE(std::find(rules.begin(), rules.end(), rule), rules.end()) << rule;
    }
    Judge j;
    j.step(perch("a", "s1"));
    // No check has run since the seed, so 1 delivered and 0 pending is wrong on both counts.
    EXPECT_EQ(j.step(seed("a", kBody), {}, [](Seen& s) { s.perches["a"].rows = SpoolCounts{1, 0}; }),
              (Rules{"spool_rows_pending", "spool_rows_delivered"}));
}

// A created time may be read as seconds or as milliseconds. Where both readings put the end of the
// row's life clearly on the same side of now, one outcome is demanded; where they differ, or the
// end is close, both outcomes are accepted.
TEST(ModelRules, TimeToLiveIsJudgedOnlyWhereBothReadingsOfCreatedAtAgree) {
    using Base = CreatedAt::Base;
    struct Row {
        const char* what;
        CreatedAt created;
        std::int64_t ttl;
        bool may_miss;   // leaving it out is sound
        bool may_come;   // handing it over is sound
    };
    // With now at 1800000000 s, a minute ago in seconds is 1799999940. Read as seconds with ttl
    // 3600, the row has 59 minutes left; read as milliseconds, it dates from January 1970 and
    // expired long ago, so both columns are true. The other way round, a present time in
    // milliseconds read as seconds lies far ahead, and the row is alive.
    const Row rows[] = {
        {"ttl 0 never expires", {Base::absolute, 0}, 0, false, true},
        {"the dawn of time", {Base::absolute, 1}, 60, true, false},
        {"an hour ago in seconds, ttl 60", {Base::now_seconds, -3600}, 60, true, false},
        {"a minute ago in milliseconds, ttl an hour", {Base::now_milliseconds, -60000}, 3600, false, true},
        {"a minute ago in seconds, ttl an hour (milliseconds: long ago)", {Base::now_seconds, -60}, 3600, true, true},
        {"an hour ago in milliseconds, ttl 60 (seconds: far ahead)", {Base::now_milliseconds, -3600000}, 60, true, true},
        // The margin holds for both readings: an end seconds away in either
        // is too near to tell.
        {"its end 5 s ahead read in milliseconds", {Base::now_milliseconds, -3600000 + 5000}, 3600, true, true},
        {"its end 5 s past read in milliseconds", {Base::now_milliseconds, -3600000 - 5000}, 3600, true, true},
    };
    for (const Row& row : rows) {
        // Each row is judged with the message left out and with it handed over, so a rule that is
        // too strict shows as well as one that is too lax.
        for (const bool comes : {false, true}) {
            Judge j;
            j.step(perch("a", "s1"));
            j.step(seed("a", kBody, row.created, row.ttl));
            const Rules rules = j.step(check("s1"), {ran(comes ? handed({kBody}) : "")}, [&](Seen& s) {
                // what a tool that purges the row it leaves out shows
                if (!comes) s.perches["a"].rows = SpoolCounts{0, 0};
            });
            // The column that belongs to the outcome tried. The comparison below works in both
            // directions: a sound outcome must break no rule, and one that is not must break at
            // least one.
            const bool sound = comes ? row.may_come : row.may_miss;
            EXPECT_EQ(rules.empty(), sound) << row.what << (comes ? ", handed over" : ", left out") << ": "
                                            << (rules.empty() ? "" : rules.front());
        }
    }
}

// Before hook-idle runs, a message and an inbox file both wait, so there is something it could
// wrongly print, move or unmark. Unlike hook-check, where white space counts as nothing, a lone
// line feed is already refused.
TEST(ModelRules, HookIdlePrintsNothingMarksIdleAndKeepsWhatWaits) {
    struct Row {
        const char* what;
        RunSeen run;
        std::function<void(Seen&)> broken;
        std::string rule;
    };
    const std::vector<Row> rows = {
        {"a line feed", ran("\n"), {}, "idle_prints_nothing"},
        {"the message", ran(handed({kBody})), {}, "idle_prints_nothing"},
        {"exit 1", ran("", 1), {}, "idle_exits_0"},
        {"no .idle-ready", ran(), [](Seen& s) { s.perches["a"].idle_ready = false; }, "idle_ready_marker"},
        {".has-messages gone while a message waits", ran(), [](Seen& s) { s.perches["a"].has_messages = false; },
         "has_messages_marker"},
        {"the inbox file moved", ran(), [](Seen& s) { s.perches["a"].inbox.clear(); }, "inbox_files_left_in_place"},
        {"an inbox file added", ran(), [](Seen& s) { s.perches["a"].inbox.insert("1-2.msg"); },
         "inbox_files_left_in_place"},
    };
    for (const Row& row : rows) {
        Judge j;
        j.step(perch("a", "s1"));
        j.step(inbox("a", kOther));
        j.step(deliver("a", kBody), {ran()});
        const Rules rules = j.step(idle("s1"), {row.run}, row.broken);
        EXPECT_NE(std::find(rules.begin(), rules.end(), row.rule), rules.end()) << row.what;
    }
    // The same steps with a sound observation show that the rows above fail for what they change
    // and not for the set-up.
    Judge j;
    j.step(perch("a", "s1"));
    j.step(inbox("a", kOther));
    j.step(deliver("a", kBody), {ran()});
    EXPECT_EQ(j.step(idle("s1"), {ran()}), Rules{});
    // The message still comes after hook-idle; the inbox message may come too.
    EXPECT_EQ(j.step(check("s1"), {ran(handed({kBody}))}), Rules{});
}

TEST(ModelRules, AnInboxFileStaysUntilAHookCheckOfItsAgentMayTakeIt) {
    const auto taken = [](Seen& s) { s.perches["a"].inbox.clear(); };
    Judge j;
    j.step(perch("a", "s1"));
    j.step(perch("b", "s2"));
    j.step(inbox("a", kOther));
    EXPECT_EQ(j.step(deliver("a", kBody), {ran()}, taken), Rules{"inbox_files_left_in_place"});
    // A fresh judge, since the first has been shown a file that vanished. Session s2 belongs to b,
    // so its check has no business with the inbox of a.
    Judge k;
    k.step(perch("a", "s1"));
    k.step(perch("b", "s2"));
    k.step(inbox("a", kOther));
    EXPECT_EQ(k.step(check("s2"), {ran()}, taken), Rules{"inbox_files_left_in_place"});
    // Its own agent's hook-check may hand it over and take the file.
    EXPECT_EQ(k.step(check("s1"), {ran(handed({kOther}))}, taken), Rules{});
}

// Cases in which more than one behaviour is accepted: the model is fed the different choices, and
// none of them may break a rule.
TEST(ModelRules, OpenChoicesAreAllAccepted) {
    // An empty body refused with a note, or stored.
    for (const int code : {0, 1}) {
        Judge j;
        j.step(perch("a", "s1"));
        EXPECT_EQ(j.step(deliver("a", ""), {{code, "", "vell deliver: empty"}}), Rules{});
    }
    // A deliver to an agent without a perch, or to an id that names no
    // directory, refused or kept; a kept one may come once the perch exists.
    for (const int code : {0, 1}) {
        // The first id can become a directory later; the other two name none, one because it
        // climbs up, the other because it holds a separator.
        for (const char* to : {"later", "..", "a/b"}) {
            Judge j;
            EXPECT_EQ(j.step(deliver(to, kBody), {ran("", code)}), Rules{});
            j.step(perch("later", "s1"));
            // The message is handed over just for exit 0 and the id later. After a refused
            // deliver, or for an id that is not the agent of s1, the check prints nothing, and
            // that must be accepted too.
            EXPECT_EQ(j.step(check("s1"), {ran(code == 0 && std::string(to) == "later" ? handed({kBody}) : "")}),
                      Rules{})
                << to;
        }
    }
    // Notes on standard error, and output in any layout: one JSON line with
    // CDATA, pretty-printed JSON with \u escapes.
    Judge j;
    j.step(perch("a", "s1"));
    j.step(deliver("a", kBody), {{0, "", "vell deliver: stored\n"}});
    nlohmann::json doc;
    doc["hookSpecificOutput"]["additionalContext"] = "<vell_messages><![CDATA[" + kBody + "]]></vell_messages>";
    EXPECT_EQ(j.step(check("s1"), {{0, doc.dump(2, ' ', true), "note\n"}}), Rules{});
    // Two perches with one session: either agent's messages may come.
    Judge both;
    both.step(perch("a", "same"));
    both.step(perch("b", "same"));
    both.step(deliver("a", kBody), {ran()});
    both.step(deliver("b", kOther), {ran()});
    // The output held b's message, so a's still waits: its marker stays up and b's comes down. The
    // cache shown can name just one agent for the shared session, and that is accepted as well.
    EXPECT_EQ(both.step(check("same"), {ran(handed({kOther}))},
                        [](Seen& s) { s.perches["a"].has_messages = true; s.perches["b"].has_messages = false; }),
              Rules{});
}

TEST(ModelRules, AnEmptySessionAndAStaleOneNameNoAgent) {
    Judge j;
    j.step(perch("a", "old"));
    j.step(perch("a", "new"));  // made again with a new session
    j.step(deliver("a", kBody), {ran()});
    // The cache Judge shows still has the session old, but the agent's latest perch holds new, so
    // the message may not come for old.
    EXPECT_EQ(j.step(check("old"), {ran(handed({kBody}))}),
              (Rules{"check_prints_nothing_without_messages", "message_not_handed_over"}));
    // The message is still owed to a after the refused output, and the empty session is judged by
    // the same two rules.
    EXPECT_EQ(j.step(check(""), {ran(handed({kBody}))}),
              (Rules{"check_prints_nothing_without_messages", "message_not_handed_over"}));
}

TEST(ModelRules, AGroupHandsEachMessageOverExactlyOnce) {
    // One deliver and two checks. The third output of each row is that of the quiet check made
    // once the group has ended, which is why there is one run more than there are members.
    const Step group = group_step({deliver("a", kBody), check("s1"), check("s1")});
    for (const auto& [outputs, sound] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{handed({kBody}), "", ""}, true},
             {{"", handed({kBody}), ""}, true},
             {{"", "", handed({kBody})}, true},
             {{handed({kBody}), handed({kBody}), ""}, false},
             {{"", "", ""}, false},
         }) {
        Judge j;
        j.step(perch("a", "s1"));
        std::vector<RunSeen> runs = {ran()};
        for (const std::string& o : outputs) runs.push_back(ran(o));
        // The marker is put down by hand for the state after the quiet check, so that the verdict
        // rests on the outputs: the message once, in whichever of the three.
        const Rules rules = j.step(group, runs, [](Seen& s) { s.perches["a"].has_messages = false; });
        EXPECT_EQ(rules.empty(), sound) << (rules.empty() ? "" : rules.front());
    }
}

TEST(ModelRules, AGroupIsWhatSomeSerialOrderOfItsRunsGives) {
    // A deliver and a check of its agent at once, then the quiet check: the
    // check's output, the marker once both had ended, the quiet check's
    // output. A deliver's marker may go up after a check took its message.
    const Step group = group_step({deliver("a", kBody), check("s1")});
    // 11 of the body's 23 bytes, cut between two ASCII letters, so that handed can still write it
    // as JSON.
    const std::string half = kBody.substr(0, kBody.size() / 2);
    struct Row {
        const char* name;
        std::string check, quiet;
        bool marker_between;
        bool sound;
    };
    // With the deliver first, the check prints the message and the quiet check nothing; with the
    // check first it is the other way round. A row is sound if one order explains outputs and
    // marker together. "pending with no marker" has the outputs of the second order, but between
    // the runs the message waits unmarked, so it is refused.
    for (const Row& row : std::vector<Row>{
             {"deliver, then check", handed({kBody}), "", false, true},
             {"deliver, then check, its marker late", handed({kBody}), "", true, true},
             {"check, then deliver", "", handed({kBody}), true, true},
             {"pending with no marker", "", handed({kBody}), false, false},
             {"handed over by neither", "", "", true, false},
             {"handed over twice", handed({kBody}), handed({kBody}), true, false},
             {"half handed over", handed({half}), "", false, false},
         }) {
        Judge j;
        j.step(perch("a", "s1"));
        const Rules rules = j.step(group, {ran(), ran(row.check), ran(row.quiet)}, [&](Seen& s) {
            // `between` is the state once both runs had ended, `perches` the state after the quiet
            // check. The copy is made before either marker is set, so the two can differ in the
            // marker alone.
            s.between = s.perches;
            s.between["a"].has_messages = row.marker_between;
            s.perches["a"].has_messages = false;
        });
        EXPECT_EQ(rules.empty(), row.sound) << row.name << ": " << (rules.empty() ? "" : rules.front());
    }
}

TEST(ModelRules, AGroupThatNoOrderExplainsNamesTheClosest) {
    // Works on the model directly, since Judge hands back rule names and this test needs the
    // message text. The perch's state is therefore written out by hand: it exists and has no
    // marker, no row counts and an empty inbox.
    Model model;
    const Clock clock{kNow, kNow * 1000, kNow * 1000000000};
    Seen seen;
    seen.perches["a"] = PerchSeen{true, false, false, std::nullopt, {}};
    model.apply(0, perch("a", "s1"), clock, seen);
    const Step group = group_step({check("s1"), deliver("a", kBody)});
    seen.runs = {ran(), ran(), ran(handed({kBody}))};
    seen.between = seen.perches;  // no marker while the message waits
    // Check first and deliver second explains all three outputs and leaves just the missing
    // marker, so the report has to compare against that order.
    const std::vector<Violation> out = model.apply(1, group, clock, seen);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().rule, "has_messages_marker");
    EXPECT_NE(out.front().message.find("the closest (check 1, deliver 2) differs: "), std::string::npos)
        << out.front().message;
}

TEST(ModelRules, APerchDirectoryThatIsGoneIsRefused) {
    const auto removed = [](Seen& s) { s.perches["a"].exists = false; };
    // The three kinds of tool run are each tried on a fresh judge, as none of them may take the
    // directory away. Other rules may break along with perch_kept.
    for (const Step& step : {deliver("a", kBody), check("s1"), idle("s1")}) {
        Judge j;
        j.step(perch("a", "s1"));
        const Rules rules = j.step(step, {ran()}, removed);
        EXPECT_NE(std::find(rules.begin(), rules.end(), "perch_kept"), rules.end()) << step_text(step);
    }
}

TEST(ModelRules, AFailuresStepsAreNumberedFromOneAsItsRulesSay) {
    Model model;
    const Clock clock{kNow, kNow * 1000, kNow * 1000000000};
    Seen seen;
    seen.runs = {ran("{}")};
    // The model counts steps from 0 and its messages count from 1, so index 0 reads "step 1".
    // numbered_text counts from 1 too, so a number in a failure can be looked up in the printed
    // sequence. rfind from position 0 tests for a prefix.
    const std::vector<Violation> out = model.apply(0, check("nobody"), clock, seen);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().message.rfind("step 1: ", 0), 0u) << out.front().message;
    EXPECT_EQ(numbered_text({perch("a", "s"), check("s")}).rfind("  1. perch", 0), 0u);
}

TEST(ModelRules, FragmentsAreLookedForOnlyWhereTheyTellABodyFromMarkup) {
    EXPECT_TRUE(distinctive_fragments("messages").empty());   // a word of the output's own
    EXPECT_TRUE(distinctive_fragments("        ").empty());   // layout
    EXPECT_TRUE(distinctive_fragments("caf\xC3\xA9").empty());  // too short
    EXPECT_EQ(distinctive_fragments(kBody), std::vector<std::string>{kBody});
    // 22 bytes, 10 of joining text and 23 bytes make 55, which are looked for in three fragments,
    // so a part of the body can be recognised without the rest.
    const std::string long_body = kOther + " and then " + kBody;
    const auto parts = distinctive_fragments(long_body);
    ASSERT_EQ(parts.size(), 3u);
    // Lossy decoding replaces broken bytes, so a fragment that comes back unchanged was cut
    // between whole characters.
    for (const std::string& part : parts) EXPECT_EQ(vell_common::decode_utf8_lossy(part), part);
    // The cache is not tied to one format: a name is found in JSON behind its escapes, and in
    // plain text as well.
    EXPECT_TRUE(cache_names(R"({"s\"1":"agent \u00e9"})", "s\"1"));
    EXPECT_TRUE(cache_names("s1 -> agent\n", "agent"));
    EXPECT_FALSE(cache_names(R"({"s1":"other"})", "agent"));
}

// A step of a kill command, read from its line.
Step kill_step(const std::string& line) {
    const Sequence read = parse_sequence(line + "\n");
    EXPECT_EQ(read.size(), 1u) << line;
    return read.empty() ? Step{} : read.front();
}

// A deliver killed before it exited may or may not have stored its message;
// if it comes, it comes whole and once; one that exited 0 is never lost; and
// the runs after the kill work: the next deliver is stored, the next check
// hands it over. Each row is what a tool could do after such a kill.
TEST(ModelRules, AKilledDeliversMessageComesWholeAndOnceIfAtAll) {
    const std::string body = kOther + " and then " + kBody;  // distinctive at both ends
    // The sound rows hand this text over and expect no broken rule, so it has to equal the body
    // that the kill step's own second deliver sends.
    const std::string after = "delivered after a kill";
    struct Row {
        const char* what;
        RunSeen killed;
        RunSeen next_deliver;
        std::vector<std::string> quiet;  // the bodies the quiet check hands over
        std::vector<std::string> later;  // ... and a check after it
        Rules rules;                     // broken at the kill step, then at the later check
    };
    // The torn body is the first 40 bytes: 22, then 10 of joining text, then 8 of the last part,
    // which end on a whole character. A second copy within one output breaks handed_over_once; a
    // copy in a later output breaks message_not_handed_over.
    const std::vector<Row> rows = {
        {"never stored", killed_run(), ran(), {after}, {}, {}},
        {"stored whole", killed_run(), ran(), {body, after}, {}, {}},
        {"stored, handed over once more later", killed_run(), ran(), {body, after}, {body}, {"message_not_handed_over"}},
        {"stored torn: its first part alone", killed_run(), ran(), {body.substr(0, 40), after}, {},
         {"message_comes_whole"}},
        {"stored twice", killed_run(), ran(), {body, body, after}, {}, {"handed_over_once"}},
        {"ended by itself, exit 0, and lost", ran(), ran(), {after}, {}, {"owed_message_handed_over"}},
        {"a stale lock refuses the next deliver", killed_run(), ran("", 1), {}, {}, {"deliver_exits_0"}},
        {"the store unreadable after it", killed_run(), ran(), {}, {}, {"owed_message_handed_over"}},
    };
    for (const Row& row : rows) {
        Judge j;
        j.step(perch("a", "s1"));
        // A kill step takes three runs: the killed deliver, the deliver after it and a quiet
        // check. The body goes through the text form here, where it is a JSON string, so
        // quote_text has to escape it.
        Rules seen = j.step(kill_step("killed-deliver to=\"a\" from=\"f\" body=" + quote_text(body) +
                                          " call=\"write\" at=2"),
                            {row.killed, row.next_deliver, ran(handed(row.quiet))});
        // An empty list stands for silence here: handed({}) would print an envelope, which a check
        // with nothing to hand over may not do.
        const Rules later = j.step(check("s1"), {row.later.empty() ? ran() : ran(handed(row.later))});
        seen.insert(seen.end(), later.begin(), later.end());
        for (const std::string& rule : row.rules)
            EXPECT_NE(std::find(seen.begin(), seen.end(), rule), seen.end()) << row.what << ": " << rule;
        // A row that lists no rule must break none at all. For the others the listed rules have to
        // be there and further ones are tolerated, since one fault can break several.
        if (row.rules.empty()) {
            EXPECT_EQ(seen, Rules{}) << row.what;
        }
    }
}

// --- the generator ----------------------------------------------------------------

TEST(ModelGenerator, TheSameSeedAndIndexGiveTheSameSequenceEverywhere) {
    // Fixed numbers: xoshiro256** seeded through SplitMix64, on any system.
    Prng rng(0);
    // The first number for seed 0 is pinned. If it changed, a seed and index noted in a replay
    // line would lead to another sequence than the one that failed.
    EXPECT_EQ(rng.next(), 0x99ec5f36cb75f2b4ull);
    // Nothing is carried over from one call to the next, so a sequence can be made again without
    // making those before it.
    EXPECT_EQ(generate_sequence(7, 3), generate_sequence(7, 3));
    EXPECT_NE(generate_sequence(7, 3), generate_sequence(7, 4));
    EXPECT_NE(generate_sequence(7, 3), generate_sequence(8, 3));
    EXPECT_EQ(sequence_seed(7, 3), sequence_seed(7, 3));
}

// Turns 800 generated sequences, 400 without and 400 with control characters allowed, into a set
// of labels for what they contain, then demands a list of labels. A kind of input the generator
// stops making shows as a label that is missing.
TEST(ModelGenerator, SequencesSpanTheInputSpace) {
    std::set<std::string> classes;
    const auto body_classes = [&](const std::string& body, const char* where) {
        const std::string w = where;
        if (body.empty()) classes.insert(w + " empty");
        if (body.size() >= 8 * 1024) classes.insert(w + " tens of KiB");
        for (std::size_t i = 0; i < body.size(); ++i) {
            // The lead byte tells the length of a character. Continuation bytes, 0x80 to 0xBF,
            // match none of the ranges, so é (C3 A9) counts once, as 2-byte. Line feed and tab are
            // not counted as control characters.
            const auto b = static_cast<unsigned char>(body[i]);
            if (b >= 0xC0 && b < 0xE0) classes.insert(w + " 2-byte");
            if (b >= 0xE0 && b < 0xF0) classes.insert(w + " 3-byte");
            if (b >= 0xF0) classes.insert(w + " 4-byte");
            if (b < 0x20 && b != '\n' && b != '\t') classes.insert(w + " control");
        }
        for (const char* special : {"\"", "\\", "<", "&", "]]>", "'", "$", "`", "\n"})
            if (body.find(special) != std::string::npos) classes.insert(w + " " + special);
    };
    // The pass without controls has to come first: `classes` is shared, and the test at the end of
    // that pass, that no label speaks of control, would fail if the other pass had already added
    // some.
    for (const bool controls : {false, true}) {
        for (std::uint64_t i = 0; i < 400; ++i) {
            const Sequence seq = generate_sequence(42, i, GenerateOptions{controls});
            // Stops at a sequence that could not be run, since labels taken from it would count
            // for nothing.
            ASSERT_TRUE(runnable(seq)) << sequence_text(seq);
            std::map<std::string, std::string> session_of;
            // `perched` and `session_of` follow the steps: who has a perch so far, and each
            // agent's latest session. `sessions_seen` collects the sessions that a perch made
            // again has replaced.
            std::set<std::string> perched, bodies, sessions_seen;
            for (const Step& s : seq) {
                // A plain step is its own single member. For a group the array is filled with its
                // members instead, up to the eight it can hold, so one classification serves both.
                const Step* members[8] = {&s};
                std::size_t count = 1;
                if (s.is("group")) {
                    // Capped at 3, so groups of three and more share one label.
                    classes.insert("group of " + std::to_string(std::min<std::size_t>(s.group.size(), 3)) + "+");
                    // A hold is labelled by the call before its first colon:
                    // unlink:delay_enter=40000:when=2+ gives "unlink".
                    for (const Step& m : s.group)
                        if (!m.hold.empty()) classes.insert(std::string("group with a ") + (m.is("check") ? "check" : "deliver") + " held at " + m.hold.substr(0, m.hold.find(':')));
                    count = 0;
                    for (const Step& m : s.group)
                        if (count < 8) members[count++] = &m;
                }
                for (std::size_t k = 0; k < count; ++k) {
                    const Step& m = *members[k];
                    if (m.is("perch")) {
                        if (perched.count(m.agent)) classes.insert("perch again");
                        for (const auto& [other, session] : session_of)
                            if (other != m.agent && session == m.session) classes.insert("one session, two perches");
                        // The new id begins with that of another perch, as ab does with a.
                        for (const std::string& other : perched)
                            if (other != m.agent && m.agent.rfind(other, 0) == 0) classes.insert("id extends another");
                        // Has to come before session_of is overwritten below, or the replaced
                        // session is lost. A session perched again unchanged lands here too; the
                        // hooks further down look at held sessions first, so it does not count as
                        // stale.
                        if (session_of.count(m.agent)) sessions_seen.insert(session_of[m.agent]);
                        perched.insert(m.agent);
                        session_of[m.agent] = m.session;
                    } else if (m.is("seed")) {
                        body_classes(m.body, "seeded");
                        if (!bodies.insert(m.body).second) classes.insert("same body twice");
                        // The label is put together from base, direction and ttl: now_s+3 with ttl
                        // 0 gives "created seconds future ttl 0". An absolute time gets no future
                        // label, since its offset is not relative to now.
                        classes.insert(std::string("created ") +
                                       (m.created.base == CreatedAt::Base::absolute      ? "absolute"
                                        : m.created.base == CreatedAt::Base::now_seconds ? "seconds"
                                                                                         : "milliseconds") +
                                       (m.created.offset > 0 && m.created.base != CreatedAt::Base::absolute
                                            ? " future"
                                            : "") +
                                       (m.ttl == 0 ? " ttl 0" : " ttl"));
                        // Days ago in milliseconds: read as seconds, far in the future.
                        if (m.created.base == CreatedAt::Base::now_milliseconds &&
                            m.created.offset <= -86400 * 1000 && m.ttl != 0)
                            classes.insert("created milliseconds days ago ttl");
                    } else if (m.is("deliver")) {
                        body_classes(m.body, "delivered");
                        if (!bodies.insert(m.body).second) classes.insert("same body twice");
                        if (!perched.count(m.agent))
                            classes.insert(valid_agent_id(m.agent) ? "deliver without a perch"
                                                                   : "deliver to an id that is no directory");
                    } else if (m.is("inbox")) {
                        classes.insert("inbox");
                    } else if (m.is("seed-many")) {
                        // A seed-many step keeps its number of rows in ttl, so 150 is labelled as
                        // a hundred and more, and 60 as more than twenty.
                        classes.insert(m.ttl > 100 ? "a hundred rows and more" : m.ttl > 20 ? "more than twenty rows" : "seed-many");
                    } else if (m.is("check") || m.is("idle")) {
                        const char* kind = m.is("check") ? "check" : "idle";
                        for (const auto& [agent, session] : session_of)
                            if (session != m.session && session.size() == m.session.size() &&
                                std::equal(session.begin(), session.end(), m.session.begin(), [](char a, char b) {
                                    return (a | 0x20) == (b | 0x20) && ((a | 0x20) >= 'a' && (a | 0x20) <= 'z') == ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
                                }))
                                classes.insert("session differs only in letter case");
                        // A hook's session falls into one of three classes: held by some agent's
                        // latest perch, held earlier by a perch made again since, or not known
                        // from a perch.
                        bool held = false;
                        for (const auto& [agent, session] : session_of) held = held || session == m.session;
                        if (!held) classes.insert(std::string(kind) + (sessions_seen.count(m.session) ? " stale session" : " no perch"));
                        else classes.insert(std::string(kind) + " held");
                    }
                }
            }
        }
        if (!controls) {
            for (const std::string& c : classes) EXPECT_EQ(c.find("control"), std::string::npos) << c;
        } else {
            // With controls allowed it is enough that they turn up in one of the two kinds of
            // body.
            EXPECT_TRUE(classes.count("seeded control") || classes.count("delivered control"));
        }
    }
    // These have to match the labels built above letter for letter. A missing one does not end the
    // loop, so a single run names them all.
    for (const char* expected :
         {"seeded empty", "seeded tens of KiB", "delivered tens of KiB", "seeded 2-byte", "seeded 3-byte",
          "seeded 4-byte", "delivered 2-byte", "delivered 3-byte", "delivered 4-byte", "seeded \"", "seeded \\",
          "seeded <", "seeded &", "seeded ]]>", "seeded '", "seeded $", "seeded `", "seeded \n", "delivered \n",
          "delivered ]]>", "same body twice", "created absolute ttl 0", "created absolute ttl", "created seconds ttl",
          "created seconds ttl 0", "created milliseconds ttl", "created milliseconds ttl 0", "created seconds future ttl",
          "created milliseconds future ttl", "created milliseconds days ago ttl", "perch again", "one session, two perches", "id extends another",
          "deliver without a perch", "deliver to an id that is no directory", "inbox", "check held", "check no perch",
          "check stale session", "idle held", "idle no perch", "group of 3+", "more than twenty rows",
          "a hundred rows and more", "session differs only in letter case", "group with a check held at unlink",
          "group with a deliver held at unlink", "group with a check held at brk"})
        EXPECT_TRUE(classes.count(expected)) << "no sequence holds: " << expected;
}

TEST(ModelGenerator, MakesSendersWithPerchesBlankEndsAndStaleSessionsOften) {
    // Each of these is the only way to reach a mistake: a sender that is an
    // agent with a perch, a delivered body that ends in spaces or tabs, a
    // hook for a session its perch held before it was made again.
    std::size_t delivers = 0, from_a_perch = 0, blank_ends = 0, hooks_after_again = 0, stale_hooks = 0;
    // Seed and range are fixed, so the rates below are fixed too: a limit is missed because the
    // generator changed, not by chance.
    for (std::uint64_t i = 0; i < 400; ++i) {
        const Sequence seq = generate_sequence(42, i);
        std::map<std::string, std::string> session_of;
        std::set<std::string> stale;
        const auto on_deliver = [&](const Step& d) {
            ++delivers;
            // The sender must have a perch at this point of the sequence and must not be writing
            // to itself.
            if (session_of.count(d.sender) && d.sender != d.agent) ++from_a_perch;
            if (!d.body.empty() && (d.body.back() == ' ' || d.body.back() == '\t')) ++blank_ends;
        };
        for (const Step& s : seq) {
            if (s.is("perch")) {
                // A perch made again with the same session replaces nothing, so it leaves no stale
                // session behind.
                if (session_of.count(s.agent) && session_of[s.agent] != s.session) stale.insert(session_of[s.agent]);
                session_of[s.agent] = s.session;
            }
            if (s.is("deliver")) on_deliver(s);
            // Delivers inside a group count like plain ones; for a step that is no group this loop
            // is empty.
            for (const Step& m : s.group)
                if (m.is("deliver")) on_deliver(m);
            // Counting starts once a perch has changed its session: hooks before that could not be
            // stale and would only water down the rate.
            if ((s.is("check") || s.is("idle")) && !stale.empty()) {
                ++hooks_after_again;
                bool held = false;
                for (const auto& [agent, session] : session_of) held = held || session == s.session;
                // A replaced session may have been taken up again by some perch, and then a hook
                // for it is an ordinary one.
                if (!held && stale.count(s.session)) ++stale_hooks;
            }
        }
    }
    // With a count of 0 the comparisons below would pass as 0 against 0 and show nothing.
    ASSERT_GT(delivers, 0u);
    ASSERT_GT(hooks_after_again, 0u);
    // Cross-multiplied to stay in whole numbers: of 1000 delivers at least 50 must come from an
    // agent with a perch, and at least 60 must end in a blank.
    EXPECT_GE(from_a_perch * 100, delivers * 5) << from_a_perch << " of " << delivers;
    EXPECT_GE(blank_ends * 100, delivers * 6) << blank_ends << " of " << delivers;
    EXPECT_GE(stale_hooks * 100, hooks_after_again * 12) << stale_hooks << " of " << hooks_after_again;
}

TEST(ModelGenerator, AgentIdsNameADirectoryOnEverySystem) {
    // Besides separators and dot names these are names that Windows cannot keep: devices, whatever
    // the letter case and even with an extension, a dot or space at the end, and reserved
    // characters. Among the good ids, "console" shows that a name merely beginning with a device
    // name is allowed.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a\"b", "a?", "CON", "con.txt", "lpt1", "a.", "a ",
                            ".hidden", "-x", "a\x01"})
        EXPECT_FALSE(valid_agent_id(bad)) << bad;
    for (const char* good : {"a", "agent-1", "caf\xC3\xA9", "\xE6\xBC\xA2", "a b", "it's", "$x", "console"})
        EXPECT_TRUE(valid_agent_id(good)) << good;
    // Ids that differ in letter case alone share one directory on a file system that ignores case.
    EXPECT_TRUE(same_directory("Agent", "agent"));
    EXPECT_FALSE(same_directory("agent", "agents"));
}

// --- the text form ----------------------------------------------------------------

TEST(ModelSequenceText, EveryGeneratedSequenceReadsBackAsItWasWritten) {
    for (const bool controls : {false, true})
        for (std::uint64_t i = 0; i < 200; ++i) {
            const Sequence seq = generate_sequence(99, i, GenerateOptions{controls});
            const std::string text = sequence_text(seq);
            // Sequences are compared, not texts, so a field that the writer leaves out or the
            // reader drops shows up here.
            EXPECT_EQ(parse_sequence(text), seq) << text;
            // One line feed a step: those inside a body are written as escapes, or the reader
            // would break the step in two.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(seq.size()));
        }
}

TEST(ModelSequenceText, ReadsCommentsTimesAndGroups) {
    // Blank and comment lines give no step, and a carriage return before the line feed is
    // accepted. The body of the grouped deliver has brackets inside its quotes, which must not
    // close the member.
    const Sequence seq = parse_sequence(
        "# a comment\n"
        "\n"
        "perch agent=\"a\" session=\"s\\n1\"\r\n"
        "seed agent=\"a\" from=\"\" body=\"\\u00e9\" created=now_ms-5000 ttl=60 marker=yes\n"
        "seed agent=\"a\" from=\"f\" body=\"b\" created=now_s+3 ttl=0\n"
        "seed agent=\"a\" from=\"f\" body=\"b\" created=-1 ttl=0\n"
        "group [deliver to=\"a\" from=\"f\" body=\"]]>\"] [check session=\"s\"]\n");
    ASSERT_EQ(seq.size(), 5u);
    EXPECT_EQ(seq[0].session, "s\n1");
    EXPECT_EQ(seq[1].body, "\xC3\xA9");
    EXPECT_EQ(seq[1].created, (CreatedAt{CreatedAt::Base::now_milliseconds, -5000}));
    EXPECT_TRUE(seq[1].marker);
    EXPECT_EQ(seq[2].created, (CreatedAt{CreatedAt::Base::now_seconds, 3}));
    // A number without now_s or now_ms before it is absolute, even with a sign.
    EXPECT_EQ(seq[3].created, (CreatedAt{CreatedAt::Base::absolute, -1}));
    ASSERT_EQ(seq[4].group.size(), 2u);
    EXPECT_EQ(seq[4].group[0].body, "]]>");
    // The two members of the group and its quiet check; the perch and the three seeds start no
    // tool.
    EXPECT_EQ(run_count(seq), 3u);
}

TEST(ModelSequenceText, RefusesWhatItCannotRead) {
    struct Row {
        const char* text;
        const char* says;
    };
    const Row rows[] = {
        {"perch agent=\"a\"\n", "line 1: perch needs session"},
        {"check session=\"s\"\nfly to=\"moon\"\n", "line 2: unknown command fly"},
        {"check session=\"s\n", "line 1: the string of session has no closing quote"},
        {"check session=\"s\" session=\"t\"\n", "line 1: session given twice"},
        {"check session=\"s\" body=\"b\"\n", "line 1: check takes no body"},
        {"seed agent=\"a\" from=\"f\" body=\"b\" created=soon ttl=0\n", "line 1: created is not a whole number: soon"},
        {"group [idle session=\"s\"]\n", "line 1: a group holds deliver and check only"},
        {"group\n", "line 1: an empty group"},
        {"group [check session=\"s\"] hold=\"unlink;x\"\n",
         "line 1: a hold is SYSCALL:delay_enter=USEC or delay_exit=USEC, then :when=K or K+, separated by ;"},
        {"group [check session=\"s\"\n", "line 1: a [ without its ]"},
        {"check session=\"\\x\"\n", "line 1: the string of session is not a JSON string literal"},
    };
    for (const Row& row : rows) {
        try {
            parse_sequence(row.text);
            // Reached when nothing was thrown. An exception of another type is not caught below
            // and fails the test by leaving it.
            ADD_FAILURE() << "accepted: " << row.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.says);
        }
    }
}

TEST(ModelSequenceText, EveryRegressionFileIsBuiltInAndReadsBack) {
    // Every file of the directory, the last in name order too, is in the
    // program, and what it reads is written so that it reads the same again.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(kVellSourceDir) / "tests" /
                                                                 "hook_model" / "regressions"))
        if (entry.path().extension() == ".seq") names.push_back(entry.path().filename().string());
    // Directory order is unspecified, while the built-in files are expected in the order of their
    // names.
    std::sort(names.begin(), names.end());
    // Ends the test on a mismatch, since names[i] below would run past its end if more files were
    // built in than the directory has. A file that was added but not built in is caught here as
    // well.
    ASSERT_EQ(regression_count(), names.size());
    for (std::size_t i = 0; i < regression_count(); ++i) {
        const RegressionFile file = regression_file(i);
        EXPECT_EQ(file.name, names[i]);
        const Sequence read = parse_sequence(file.text);
        EXPECT_FALSE(read.empty()) << file.name;
        // Compared as sequences, since the texts may differ: a comment in the file is not a step
        // and is not written back.
        EXPECT_EQ(parse_sequence(sequence_text(read)), read) << file.name;
    }
}

// --- the settings -----------------------------------------------------------------

TEST(ModelSettingsTest, TheGeneratedCasesTogetherRunEverySequenceOnce) {
    // None, fewer than there are parts, an odd number and a larger one. The result is sorted
    // because the split between the parts is left open, and kept as a vector so that an index run
    // twice shows.
    for (const std::uint64_t count : {0u, 1u, 7u, 80u}) {
        ModelSettings settings;
        settings.sequences = count;
        std::vector<std::uint64_t> all;
        for (std::size_t part = 0; part < 2; ++part)
            for (const std::uint64_t i : sequence_indices(part, 2, settings)) all.push_back(i);
        std::sort(all.begin(), all.end());
        std::vector<std::uint64_t> expected(count);
        for (std::uint64_t i = 0; i < count; ++i) expected[i] = i;
        EXPECT_EQ(all, expected) << count;
    }
    ModelSettings one;
    one.sequences = 80;
    one.index = 5;
    // With an index set, either part gives just that one, so a replay works whichever generated
    // case it names.
    for (std::size_t part = 0; part < 2; ++part) EXPECT_EQ(sequence_indices(part, 2, one), std::vector<std::uint64_t>{5});
}

TEST(ModelSettingsTest, AReplayLineCarriesEverySettingThatShapedTheRun) {
    const runner::test_support::SavedEnvironment saved{"VELL_FAULT", "VELL_CHOICE"};
    // The fault is not part of the settings: replay_line takes it from the environment, and leaves
    // out a variable that is set but empty.
    runner::test_support::set_env("VELL_FAULT", "check-exit-1");
    runner::test_support::set_env("VELL_CHOICE", "");
    ModelSettings settings;
    settings.seed = 0x5eed;
    settings.generate.groups = false;
    // A switch that was turned off is written as 0 and one left on is not written, so GROUPS and
    // CONTROLS change places between this line and the next one made.
    const std::string line = replay_line(settings, 3, "model_generated_sequences_2");
    EXPECT_NE(line.find("VELL_FAULT=check-exit-1 "), std::string::npos) << line;
    EXPECT_EQ(line.find("VELL_CHOICE"), std::string::npos) << line;
    EXPECT_NE(line.find(" VELL_TEST_MODEL_INDEX=3"), std::string::npos) << line;
    EXPECT_NE(line.find(" VELL_TEST_MODEL_GROUPS=0"), std::string::npos) << line;
    EXPECT_EQ(line.find("CONTROLS"), std::string::npos) << line;
    settings.generate.control_characters = false;
    settings.generate.groups = true;
    const std::string other = replay_line(settings, 3, "model_generated_sequences_2");
    EXPECT_NE(other.find(" VELL_TEST_MODEL_CONTROLS=0"), std::string::npos) << other;
    EXPECT_EQ(other.find("GROUPS"), std::string::npos) << other;
    EXPECT_NE(other.find(" --exact model_generated_sequences_2"), std::string::npos) << other;
    EXPECT_EQ(other.find("KILL_EVERY"), std::string::npos) << other;
    EXPECT_EQ(other.find("FAULT_STEPS"), std::string::npos) << other;
    // The fault steps' weight shapes which sequence an index draws; every
    // k in turn, what is run of it.
    settings.fault_steps = "3";
    settings.kill_every = true;
    const std::string swept = replay_line(settings, 3, "model_generated_sequences_2");
    EXPECT_NE(swept.find(" VELL_TEST_MODEL_FAULT_STEPS=3 VELL_TEST_MODEL_KILL_EVERY=1 "), std::string::npos) << swept;
}

// --- the shrinker ----------------------------------------------------------------

TEST(ModelShrinker, ReachesTheSmallestSequenceThatStillFails) {
    // Fails when a deliver whose body holds "Z" comes before a check whose
    // session holds "q": the smallest is those two steps, every text as
    // short as it can be.
    const auto fails = [](const Sequence& s) {
        bool delivered = false;
        for (const Step& step : s) {
            if (step.is("deliver") && step.body.find('Z') != std::string::npos) delivered = true;
            if (delivered && step.is("check") && step.session.find('q') != std::string::npos) return true;
        }
        return false;
    };
    Sequence start = generate_sequence(5, 1);
    // The generated steps are ballast. The deliver goes in near the front, the check after the
    // rest and one more idle behind it, so the shrinker has to cut before, between and after the
    // two steps that matter.
    start.insert(start.begin() + 1, deliver("some-agent", "xxZyy \xE6\xBC\xA2", "sender"));
    start.push_back(check("abq\xC3\xA9"));
    start.push_back(idle("tail"));
    ASSERT_TRUE(fails(start));
    const Shrunk shrunk = shrink(start, fails);
    // The ids can go down to empty texts because a deliver may run without a perch; Z and q are
    // what the failure needs.
    EXPECT_EQ(sequence_text(shrunk.sequence), "deliver to=\"\" from=\"\" body=\"Z\"\ncheck session=\"q\"\n");
    EXPECT_GT(shrunk.attempts, 0u);
}

TEST(ModelShrinker, KeepsThePerchThatASeedNeedsAndRenamesItEverywhere) {
    const auto fails = [](const Sequence& s) {
        for (const Step& step : s)
            if (step.is("seed") && step.body.find('Z') != std::string::npos) return true;
        return false;
    };
    Sequence start = {perch("long-agent-name", "session-1"), deliver("long-agent-name", "hello"),
                      seed("long-agent-name", "abcZdef"), check("session-1")};
    const Shrunk shrunk = shrink(start, fails);
    // The failure asks for the seed alone, yet the perch stays, as a seed cannot run without it.
    // The id has to be shortened in both steps at once, since renaming one of them would leave the
    // seed without its perch.
    EXPECT_EQ(sequence_text(shrunk.sequence),
              "perch agent=\"a\" session=\"a\"\nseed agent=\"a\" from=\"\" body=\"Z\" created=0 ttl=0\n");
    // Without its perch a seed cannot run: the two go together, in one
    // candidate, however many seeds there are.
    Sequence many = {perch("x", "s")};
    for (int i = 0; i < 7; ++i) many.push_back(seed("x", "body " + std::to_string(i)));
    many.push_back(check("q"));
    // Nine steps, of which just the check matters. Four attempts can be enough because dropping
    // the perch takes its seven seeds along; dropping them one at a time would cost more.
    const Shrunk quick = shrink(many, [](const Sequence& s) {
        return std::any_of(s.begin(), s.end(), [](const Step& step) { return step.session == "q"; });
    });
    EXPECT_EQ(sequence_text(quick.sequence), "check session=\"q\"\n");
    EXPECT_LE(quick.attempts, 4u);
    // The first seed stands before the perch of its agent and is dropped; the perch and the seed
    // after it stay.
    EXPECT_EQ(without_orphans({seed("x", "b"), perch("x", "s"), seed("x", "c")}).size(), 2u);
}

TEST(ModelShrinker, MakesLongTextsPlainAndGroupsOfOnePlainSteps) {
    // Fails while a perch is made, then 9000 bytes or more are delivered and
    // checked: the group of one deliver becomes a plain deliver of plain
    // letters, then the check the group ran after itself.
    const auto fails = [](const Sequence& s) {
        // Bytes add up over plain and grouped delivers. A group counts as checked in its own step,
        // because a quiet check follows it, so the sequence fails both with the group and with the
        // plain steps it is turned into.
        std::size_t bytes = 0;
        bool checked = false;
        if (s.empty() || !s.front().is("perch")) return false;
        for (const Step& step : s) {
            if (step.is("deliver")) bytes += step.body.size();
            for (const Step& m : step.group)
                if (m.is("deliver")) bytes += m.body.size();
            if (bytes >= 9000 && (step.is("check") || step.is("group"))) checked = true;
        }
        return checked;
    };
    // The piece repeated here is ten bytes long, so the text ends at 12000 bytes exactly, full of
    // characters that need escaping or take three bytes.
    std::string special;
    while (special.size() < 12000) special += "<&\"\xE6\xBC\xA2]]>\t";
    const Step group = group_step({deliver("agent", special, "sender"), check("s")});
    const Sequence start = {perch("agent", "s"), group};
    ASSERT_TRUE(fails(start));
    const Shrunk shrunk = shrink(start, fails, 2000);
    ASSERT_EQ(shrunk.sequence.size(), 3u) << sequence_text(shrunk.sequence);
    EXPECT_EQ(step_text(shrunk.sequence[0]), "perch agent=\"a\" session=\"a\"");
    const Step& d = shrunk.sequence[1];
    EXPECT_TRUE(d.is("deliver"));
    EXPECT_EQ(d.agent, "a");
    EXPECT_EQ(d.sender, "");
    // No other letter is left in the body, so the plain text replaced the special characters over
    // its whole length.
    EXPECT_EQ(d.body.find_first_not_of('a'), std::string::npos);
    EXPECT_GE(d.body.size(), 9000u);
    // The exact minimum of 9000 is not asked for: less than 700 bytes above it is close enough, in
    // exchange for the small number of attempts demanded below.
    EXPECT_LT(d.body.size(), 9700u);
    EXPECT_EQ(step_text(shrunk.sequence[2]), "check session=\"a\"");
    EXPECT_LE(shrunk.attempts, 300u);
}

TEST(ModelShrinker, AGroupOfOneDeliverBecomesADeliverAndACheckOfTheRecipientsLatestSession) {
    // Fails when a plain deliver is followed by a check of the session the
    // recipient's latest perch holds.
    const auto fails = [](const Sequence& s) {
        // Plain steps alone are looked at, so a deliver inside a group does not count until the
        // shrinker has opened the group. `latest` follows the perches in order, so once the second
        // perch is made the old session no longer matches.
        std::map<std::string, std::string> latest;
        std::set<std::string> delivered;
        for (const Step& step : s) {
            if (step.is("perch")) latest[step.agent] = step.session;
            if (step.is("deliver")) delivered.insert(step.agent);
            if (step.is("check"))
                for (const std::string& agent : delivered)
                    if (latest[agent] == step.session) return true;
        }
        return false;
    };
    const Sequence start = {perch("agent", "old-session"), perch("agent", "new-session"), check("old-session"),
                            group_step({deliver("agent", "hello")}), check("old-session")};
    ASSERT_FALSE(fails(start));
    Sequence failing = start;
    failing.push_back(check("new-session"));
    const Shrunk shrunk = shrink(failing, fails);
    ASSERT_FALSE(shrunk.sequence.empty());
    // The last perch's session, renamed, is the one the check after the deliver names.
    std::string latest;
    // The shrinker renames sessions, so the one in force is read from the last perch of the result
    // instead of being looked for as "new-session".
    for (const Step& step : shrunk.sequence)
        if (step.is("perch")) latest = step.session;
    EXPECT_TRUE(shrunk.sequence.back().is("check")) << sequence_text(shrunk.sequence);
    EXPECT_EQ(shrunk.sequence.back().session, latest) << sequence_text(shrunk.sequence);
    // Without the check the shrinker has to make from the group itself.
    const Sequence only_group = {perch("agent", "old-session"), perch("agent", "new-session"),
                                 group_step({deliver("agent", "hello")})};
    // The predicate accepts the starting sequence as it is, and otherwise wants a plain deliver
    // with a check after it. The start has no check of its own, so one at the end of the result
    // must have been made from the group.
    const Shrunk made = shrink(only_group, [&](const Sequence& s) { return fails(s) || s == only_group; });
    ASSERT_GE(made.sequence.size(), 2u) << sequence_text(made.sequence);
    const Step& last = made.sequence.back();
    ASSERT_TRUE(last.is("check")) << sequence_text(made.sequence);
    std::string recipient_session;
    for (const Step& step : made.sequence)
        if (step.is("perch")) recipient_session = step.session;
    EXPECT_EQ(last.session, recipient_session) << sequence_text(made.sequence);
}

TEST(ModelShrinker, ASeededRowsTimeStampAndMarkerGoWhenTheFailureDoesNotNeedThem) {
    // The presence of a seed is all that is needed, so time, ttl and marker are free to go. The
    // marker leaves no trace in the text once it is off, and the perch remains because the seed
    // needs it.
    const auto fails = [](const Sequence& s) {
        return std::any_of(s.begin(), s.end(), [](const Step& step) { return step.is("seed"); });
    };
    const Sequence start = {perch("a", "s"), seed_step("a", "f", "b", {CreatedAt::Base::now_seconds, -100}, 3600, true)};
    const Shrunk shrunk = shrink(start, fails);
    EXPECT_EQ(sequence_text(shrunk.sequence),
              "perch agent=\"a\" session=\"a\"\nseed agent=\"a\" from=\"\" body=\"\" created=0 ttl=0\n");
}

// A group whose failure comes and goes is pinned by its held forms before
// it is shrunk: each member leads once at each of its calls, the others
// start while it is held, and every form reads back as it was written (a
// hold the reader refuses would leave a failure unpinned).
TEST(ModelShrinker, AGroupsHeldFormsLetEachMemberLeadWhileTheOthersStartLater) {
    const std::vector<Step> members = {deliver_step("a", "f", std::string(100, 'x')), check_step("s")};
    // Each form is the whole group again with holds on its members: one leads and is held at a
    // call of its own work, the others carry a brk hold that delays their start.
    const std::vector<std::vector<Step>> forms = held_forms(members);
    ASSERT_EQ(forms.size(), 5u);
    std::set<std::string> leaders;
    for (const std::vector<Step>& form : forms) {
        ASSERT_EQ(form.size(), members.size());
        std::size_t leading = 0;
        for (std::size_t m = 0; m < form.size(); ++m) {
            // A form may change when a member runs, but not what it delivers.
            EXPECT_EQ(form[m].body, members[m].body);
            // Without a hold a member would be counted as a leader too, so the test for exactly
            // one also catches a late starter that lost its delay.
            if (form[m].hold.rfind("brk:", 0) == 0) continue;
            ++leading;
            leaders.insert(std::string(form[m].command->name()) + " " + form[m].hold);
        }
        EXPECT_EQ(leading, 1u) << "one leader a form";
        const Sequence sequence = {perch("a", "s"), group_step(form)};
        // Writing, reading and writing again must give the same text, which covers the holds along
        // with the rest.
        EXPECT_EQ(sequence_text(parse_sequence(sequence_text(sequence))), sequence_text(sequence));
    }
    // 40000 is in microseconds, so 40 ms. when=2 picks the second such call alone, while when=2+
    // holds the second and those after it.
    EXPECT_TRUE(leaders.count("deliver flock:delay_enter=40000:when=2")) << "a deliver held between two transactions";
    EXPECT_TRUE(leaders.count("check unlink:delay_enter=40000:when=2+")) << "a check held as it takes its markers away";
    EXPECT_TRUE(held_forms({check_step("s")}).empty()) << "a group of one has nothing to pin";
}

TEST(ModelShrinker, SimplerTextsKeepWholeCharacters) {
    // Characters of one, two, three, four and one bytes, 11 in all, so a cut made by counting
    // bytes would easily fall inside one.
    const std::string text = "a\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x9A\x80z";
    const auto simpler = simpler_texts(text);
    ASSERT_FALSE(simpler.empty());
    // The empty text comes first, so the largest saving is tried before the small ones.
    EXPECT_EQ(simpler.front(), "");
    // A candidate that equals the text would bring the shrinker no further, and a longer one would
    // lead it away from its goal.
    for (const std::string& s : simpler) {
        EXPECT_EQ(vell_common::decode_utf8_lossy(s), s);
        EXPECT_LE(s.size(), text.size());
        EXPECT_NE(s, text);
    }
    EXPECT_TRUE(simpler_texts("").empty());
    // The list stays short even for 40000 bytes, because each candidate costs a trial of the whole
    // sequence.
    EXPECT_LE(simpler_texts(std::string(40000, 'x')).size(), 200u);
}

}  // namespace
