#pragma once

// The model of vell's contract: what an outside observer can predict of a
// home after each command, and the rules that judge what the tool did. Each
// command's own rules are in its type (commands.cpp, command.hpp); the rules
// that several commands share, and those checked after every step, are in
// contract.cpp, each with a sentence or two; this header holds the state
// they keep and what they are shown.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/hook_model/sequence.hpp"

namespace hook_model {

// The clock as a step reads it, just before its runs.
struct Clock {
    std::int64_t seconds = 0;
    std::int64_t milliseconds = 0;
    std::int64_t nanoseconds = 0;
};

// created_at as the step at `clock` writes it.
std::int64_t resolve_created(const CreatedAt& created, const Clock& clock);

// What the suite saw of one run of the tool.
struct RunSeen {
    int exit_code = 0;
    std::string stdout_text;  // as the tool wrote it, byte for byte (what a host parses)
    std::string stderr_text;
    bool killed = false;  // its kill (a kill step's) ended it, not the tool itself
};

struct SpoolCounts {
    std::int64_t delivered = 0;
    std::int64_t pending = 0;
};

// What the suite saw of one perch after a step.
struct PerchSeen {
    bool exists = false;
    bool has_messages = false;
    bool idle_ready = false;
    std::optional<SpoolCounts> rows;  // when spool.db holds the messages table
    std::set<std::string> inbox;      // the names of the inbox's .msg files
};

// What the suite saw after a step: its runs, in the order of Model::runs,
// every perch the model knows, and the session cache's text when it exists.
struct Seen {
    std::vector<RunSeen> runs;
    std::map<std::string, PerchSeen> perches;
    std::optional<std::string> session_cache;
    // The session cache's text as a killed run left it, read before the
    // step's next run (a step that kills a run reads it).
    std::optional<std::string> session_cache_after_kill;
    // A group: every perch once its runs at once have ended, before its
    // quiet hook-checks.
    std::map<std::string, PerchSeen> between;
};

// One rule broken: the rule's name and a sentence saying what was expected
// and what the tool did.
struct Violation {
    std::string rule;
    std::string message;
};

// One run of the tool that a step makes.
struct Run {
    enum class Kind { deliver, check, idle } kind = Kind::check;
    std::string agent;    // deliver: the recipient
    std::string sender;   // deliver
    std::string body;     // deliver: sent followed by a line feed
    std::string session;  // check, idle
    std::string hold;     // a run of a group: where it is held (Step::hold)
};

// The runs of a group: its members, which run at once, and then the quiet
// hook-checks, one after the other.
struct GroupRuns {
    std::vector<Run> together;
    std::vector<Run> after;
};

class Model {
public:
    // The runs `step` makes in the present state (a group's quiet checks
    // depend on which sessions the perches hold).
    GroupRuns runs(const Step& step) const;

    // The inbox file name that the inbox step number `index` writes at `clock`.
    static std::string inbox_file_name(std::size_t index, const Clock& clock);

    // Judges step number `index` (0-based) by what was seen after it, and
    // moves the model on. `clock` is the clock read just before the step.
    // The step's command judges it (Command::judge), then the rules of every
    // step judge the markers, the inbox and the spool rows.
    std::vector<Violation> apply(std::size_t index, const Step& step, const Clock& clock, const Seen& seen);

    // Every agent the model knows of (perch or not), to observe after a step.
    std::vector<std::string> agents() const;
    // Whether a perch of `agent` has been created.
    bool has_perch(const std::string& agent) const;

    // What a message may still do.
    enum class Due {
        owed,     // must be handed over, once, by the next hook-check of its agent
        seeded,   // a seeded row: owed, expired or either, by its time stamp when a check runs
        maybe,    // may be handed over, at most once, never required
        handed,   // handed over: never again
        expired,  // expired by every reading of its time stamp: never handed over
    };
    enum class Origin { seeded, delivered, inbox };
    struct Message {
        Origin origin = Origin::seeded;
        std::string sender;
        std::string body;
        std::string sent;  // deliver: the body as sent, when the tool may hand it over so too
        std::int64_t created_at = 0;
        std::int64_t ttl = 0;
        Due due = Due::owed;
        std::size_t step = 0;   // the step that made it, 1-based, for messages
        std::string inbox_file;  // inbox: its file
    };
    // What the model knows of a marker.
    enum class Known { absent, present, unknown };
    struct Agent {
        bool perch = false;
        std::string session;
        std::vector<Message> messages;
        Known has_messages = Known::absent;
        Known idle_ready = Known::absent;
        std::set<std::string> inbox;  // files put there, still expected in place
        std::int64_t stored = 0;      // deliveries the tool accepted (rows it may have added)
        std::optional<std::set<std::string>> seen_inbox;  // the inbox's .msg files after the last step
    };
    const std::map<std::string, Agent>& state() const { return agents_; }
    // The model's state of `agent`, made when it knows none yet: what a
    // command's judging moves on.
    Agent& agent(const std::string& id) { return agents_[id]; }

    // Whether a seeded row is due at `clock`: owed when every reading of
    // created_at (seconds, milliseconds) keeps it alive, expired when every
    // reading lets it expire, maybe otherwise or near its end.
    static Due seeded_due(std::int64_t created_at, std::int64_t ttl, const Clock& clock);

    // The agents whose perch holds `session`.
    std::vector<std::string> holders(const std::string& session) const;

    // The rules that commands share. A deliver's run (`number` the step's,
    // 1-based), alone or in a group.
    void judge_deliver(const Run& run, const RunSeen& r, bool in_group, std::size_t number,
                       std::vector<Violation>& out);
    // Hook-checks, alone or those of a group and after it, judged together.
    void judge_checks(const std::vector<Run>& checks, const std::vector<const RunSeen*>& seen,
                      const Clock& clock, std::vector<Violation>& out);
    // The session cache after a hook-check (`what`) for `session`, whose
    // perches are `found`'s.
    static void judge_session_cache(const std::string& what, const std::string& session,
                                    const std::vector<std::string>& found, const Seen& seen,
                                    std::vector<Violation>& out);

    // The markers, inbox files and spool rows seen after a step (a group:
    // also after its runs at once), by the rules of every step.
    void judge_markers_and_rows(const Step& step, const Seen& seen, const std::set<std::string>& may_consume,
                                bool inbox_unchanged, std::vector<Violation>& out);

private:

    std::map<std::string, Agent> agents_;
};

// A text in a message: quoted with JSON's escapes, a long one cut.
std::string shown(const std::string& text);

// Whether `text` is found in `output` the way an agent host reads it; `text`
// a body or a fragment of one.
bool output_holds(const std::string& output, const std::string& text);

// The pieces of `body` that absence checks look for: the whole body and, for
// a long one, its first and last stretches, so that a half-leaked body is
// seen. Empty for a body too short to tell from the output's own words.
std::vector<std::string> distinctive_fragments(const std::string& body);

// Whether `cache` (the session cache's text) names `id`: as it stands, or as
// a key or string value once read as JSON.
bool cache_names(const std::string& cache, const std::string& id);

}  // namespace hook_model
