#pragma once

// A command of the model suite, as one unit: one type says how a step of it
// is drawn by the generator, which fields its line holds, how it shrinks, what
// it does to a home (the runs of the tool it makes, or the files it writes),
// and how the model judges what was seen after it. The built-in commands are
// in commands.cpp, registered there in one table; a command defined in
// another file registers itself with a CommandRegistration. The rules that
// several commands share (what a hook-check must hand over, what a deliver
// promises, the markers and rows after every step) are the model's, in
// contract.cpp.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/hook_model/contract.hpp"
#include "tests/hook_model/generate.hpp"
#include "tests/hook_model/sequence.hpp"

namespace hook_model {

// A field of a command's line: its key, and what it is, which says where the
// step keeps it, how the line writes it and how the shrinker simplifies it.
struct Field {
    enum class Role {
        agent,    // an agent id (Step::agent): renamed everywhere it occurs when shrunk
        session,  // a session id (Step::session): renamed everywhere it occurs when shrunk
        sender,   // a text (Step::sender), simplified step by step
        body,     // a text (Step::body), simplified step by step
        created,  // a time stamp (Step::created): a whole number, now_s or now_ms with an offset
        ttl,      // a whole number (Step::ttl)
        flag,     // yes or no (Step::marker), optional, written only when yes
        word,     // a word of a closed list (Step::word), kept as it is when shrunk
    };
    Role role;
    const char* key;
};

class LineReader;
class Shrinking;
struct Performing;
struct Judging;

class Command {
public:
    virtual ~Command() = default;

    // The word that begins its line.
    virtual std::string_view name() const = 0;
    // Its fields, in the order its line writes them.
    virtual std::vector<Field> fields() const { return {}; }
    bool has(Field::Role role) const;

    // How often the generator draws it: its weight out of all commands'.
    virtual unsigned weight() const = 0;
    // Whether a step of it kills its run at the k-th call of a kind, k in
    // Step::ttl (VELL_TEST_MODEL_KILL_EVERY=1 tries every k in turn).
    virtual bool kills() const { return false; }
    // A step of it, drawn after the steps drawn so far.
    virtual Step generate(Draw& draw) const = 0;
    // Whether `step` can run after steps that made the perches `perched`
    // (a step that makes a perch adds its agent).
    virtual bool runnable(const Step& step, std::vector<std::string>& perched) const;

    // Its line, without a line feed: the name and the fields.
    virtual std::string text(const Step& step) const;
    // Reads what follows the name on its line into `step`.
    virtual void read(Step& step, LineReader& line) const;

    // Smaller forms of the step at `at` of shrinking.best(), tried in turn:
    // parts taken out (before any text is simplified), then simpler values
    // (after). True when one still failed and was kept.
    virtual bool shrink_parts(Shrinking& shrinking, std::size_t at) const;
    virtual bool shrink_values(Shrinking& shrinking, std::size_t at) const;

    // The runs of the tool it makes, in the model's state before it.
    virtual GroupRuns runs(const Model& model, const Step& step) const;
    // Does it in the home: by default makes its runs (at once when there are
    // several), then the runs after.
    virtual void perform(Performing& home, const Step& step) const;
    // Judges what was seen after it and moves the model on.
    virtual void judge(Judging& judging, const Step& step) const = 0;
};

// Every command, in the order the generator draws them (the built-in ones
// first, in their table's order).
const std::vector<const Command*>& commands();
// The command whose line begins with `name`, or nullptr.
const Command* find_command(std::string_view name);
// Adds a command defined outside commands.cpp, after those registered so far.
void register_command(std::unique_ptr<Command> command);
template <class C>
struct CommandRegistration {
    CommandRegistration() { register_command(std::make_unique<C>()); }
};

// The rest of a line after a command's name, as Command::read takes it.
struct Token;
class LineReader {
public:
    LineReader(const std::vector<Token>& tokens, std::size_t& at, std::size_t end, std::size_t line, bool inner)
        : tokens_(tokens), at_(at), end_(end), line_(line), inner_(inner) {}
    // Reads the key=value pairs of the command's fields; throws when one is
    // missing, unknown, given twice or not of its kind.
    void fields(const Command& command, Step& step);
    // Whether the next word is a [, and the command in [ ] that it opens.
    bool opens() const;
    Step bracketed();
    // Reads the next word into `value` when it is `key`=...; false when it is not.
    bool value(const char* key, std::string& value);
    // Whether this is a command inside [ ].
    bool inner() const { return inner_; }
    [[noreturn]] void bad(const std::string& what) const;

private:
    const std::vector<Token>& tokens_;
    std::size_t& at_;
    std::size_t end_;
    std::size_t line_;
    bool inner_;
};

// What Command::shrink_parts and shrink_values work on.
class Shrinking {
public:
    // The smallest sequence found that still fails.
    virtual const Sequence& best() const = 0;
    // Runs `candidate` when it is runnable and new; true when it still fails,
    // and then it is best().
    virtual bool tried(const Sequence& candidate) = 0;

protected:
    ~Shrinking() = default;
};

// What Command::perform is given.
struct Performing {
    const std::filesystem::path& home;
    std::size_t index;  // the step's, 0-based
    const Clock& clock;
    const GroupRuns& runs;                // Command::runs of the step
    std::vector<RunSeen>& seen;           // what its runs did, in the order of runs
    std::vector<std::string>& observe;    // agents to observe after it besides those the model knows
    std::optional<std::string>& session_cache_after_kill;  // Seen's: read by a step that kills a run
    std::map<std::string, PerchSeen>* between = nullptr;  // a group: the perches after its runs at once
};
// Observes the perches of `agents` in `home` (and the session cache) into `seen`.
void observe_home(const std::filesystem::path& home, const std::vector<std::string>& agents, Seen& seen);
// The perch directory of `agent` in `home`.
std::filesystem::path perch_path(const std::filesystem::path& home, const std::string& agent);
// Makes `home.runs` (its runs at once, then those after) into `home.seen`.
void make_runs(Performing& home);

// What Command::judge is given.
struct Judging {
    Model& model;
    std::size_t index;   // the step's, 0-based
    std::size_t number;  // the step's, 1-based, as messages say
    const Clock& clock;  // read just before the step
    const Seen& seen;
    std::vector<Violation>& out;
    std::set<std::string>& may_consume;  // agents whose inbox files a hook-check of theirs may take
    bool inbox_unchanged = false;        // no inbox may gain or lose a file
};

// Steps of the built-in commands.
Step perch_step(std::string agent, std::string session);
Step seed_step(std::string agent, std::string sender, std::string body, CreatedAt created = {}, std::int64_t ttl = 0,
               bool marker = false);
Step deliver_step(std::string to, std::string sender, std::string body);
Step inbox_step(std::string agent, std::string sender, std::string body);
Step check_step(std::string session);
Step idle_step(std::string session);
Step group_step(std::vector<Step> members);

// The schedules that may pin a group's interleaving: each member in turn
// the leader, held at each of the calls a generated group holds a leader
// at, the others started while it is held.
std::vector<std::vector<Step>> held_forms(const std::vector<Step>& members);

}  // namespace hook_model
