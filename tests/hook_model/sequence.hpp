#pragma once

// A command sequence: what the model suite does to a home, step by step, and
// its text form, one step per line, in which regression sequences are kept
// (tests/hook_model/regressions/*.seq) and failures are printed.
//
//   perch agent="a" session="s"                   create (or create again) a perch
//   seed agent="a" from="f" body="b" created=now_s-30 ttl=60 marker=yes
//   deliver to="a" from="f" body="b"              vell deliver, the body and a line feed on stdin
//   inbox agent="a" from="f" body="b"             a .msg file in the perch's inbox
//   check session="s"                             vell hook-check
//   idle session="s"                              vell hook-idle
//   group [deliver to="a" from="f" body="b"] [check session="s"]   runs at once, then a quiet check
//   group [check session="s"] hold="unlink:delay_enter=30000:when=2+" [deliver ...] hold="brk:delay_enter=15000:when=1"
//                                                 the same, each run held as strace's -e inject= says
//   seed-many agent="a" from="f" body="b" count=120   120 rows in one transaction
//
// Strings are JSON string literals (any of JSON's escapes); `created` is a
// whole number, or now_s / now_ms with an optional +N or -N: the clock in
// seconds or milliseconds when the step runs. `#` starts a comment line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hook_model {

// A row's created_at, as the step that seeds it reads the clock.
struct CreatedAt {
    enum class Base { absolute, now_seconds, now_milliseconds };
    Base base = Base::absolute;
    std::int64_t offset = 0;

    friend bool operator==(const CreatedAt&, const CreatedAt&) = default;
};

class Command;

// One step: the command it runs (command.hpp; one type per command) and the
// fields its line gives. Which fields a command takes, and under which keys,
// is the command's own (Command::fields).
struct Step {
    const Command* command = nullptr;
    std::string agent;    // perch, seed, inbox: the perch's agent; deliver: the recipient
    std::string session;  // perch: the session its info record names; check, idle: the hook's session
    std::string sender;   // seed: from_id; deliver: the sender argument; inbox: the reply-to header
    std::string body;     // seed, deliver, inbox
    CreatedAt created;    // seed
    std::int64_t ttl = 0;      // seed: ttl_seconds
    bool marker = false;       // seed: also write .has-messages, as deliver would
    std::vector<Step> group;   // group: deliver and check steps run at once
    std::string word;          // killed steps: the call the tool is killed at (ttl: which of them)
    // A step of a group: the call its run is held at, as strace's
    // -e inject= takes it ("unlink:delay_exit=30000:when=2+"); empty for none.
    std::string hold;

    // Whether the step runs the command of this name.
    bool is(std::string_view name) const;

    friend bool operator==(const Step&, const Step&) = default;
};

using Sequence = std::vector<Step>;

// One line of the text form, without a line feed.
std::string step_text(const Step& step);
// Every step on a line of its own, each ended by a line feed.
std::string sequence_text(const Sequence& sequence);
// The same, numbered for a failure report ("  1. perch ...").
std::string numbered_text(const Sequence& sequence);

// Reads the text form; throws std::runtime_error naming the line and what is
// wrong with it.
Sequence parse_sequence(std::string_view text);

// A quoted JSON string literal of `text` (non-ASCII kept as it is; control
// characters escaped), as the text form writes strings.
std::string quote_text(std::string_view text);

// created as a line writes it: a whole number, or now_s / now_ms with +N or -N.
std::string created_text(const CreatedAt& created);

// How many steps, counting each run of a group.
std::size_t run_count(const Sequence& sequence);

}  // namespace hook_model
