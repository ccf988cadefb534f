#pragma once

// Shrinking a failing sequence to a small one that still fails: the fewest
// steps first (chunks of steps dropped, halves first, then single steps and
// members of groups, a group of one made a plain step, with the steps that
// need a dropped perch dropped with it), then the shortest and plainest ids,
// sessions, senders and bodies (each id and session renamed everywhere it
// occurs), then the plainest time stamps.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/hook_model/sequence.hpp"

namespace hook_model {

struct Shrunk {
    Sequence sequence;
    std::size_t attempts = 0;  // candidates tried
};

// `fails` runs a candidate (a runnable sequence) and says whether it still
// fails the way the original did; it may put in the candidate's place the
// form of it that failed (a kill step with the k that failed), which is then
// shrunk on. At most `max_attempts` candidates are tried.
Shrunk shrink(Sequence failing, const std::function<bool(Sequence&)>& fails, std::size_t max_attempts = 600);

// Simpler forms of `text`, shortest first, whole UTF-8 characters kept:
// empty, each half, as many 'a's (or 'b's) as it has characters or bytes, with a
// stretch taken out, with one character made 'a'.
std::vector<std::string> simpler_texts(const std::string& text);

// Drops the steps that cannot run (Command::runnable) once others are gone:
// seeds and inbox files for a perch no longer made, groups left empty.
Sequence without_orphans(Sequence sequence);

}  // namespace hook_model
