#pragma once

// A group's runs at once, judged by the serial orders of its runs: what
// they printed and left (every output, then the markers, inbox files and
// spool rows once they had all ended) must be what some order of them, one
// after the other, gives under the model. The orders are searched, each
// run judged by the rules of a run on its own; a branch ends at the first
// rule it breaks, and a check that holds a delivery's body comes after that
// delivery. A group that no order explains fails with the order that came
// closest and what differs.

#include "tests/hook_model/command.hpp"

namespace hook_model {

// Judges the runs at once of the group `step` (`runs` its runs, `j.seen`
// what they did), and moves the model on as the order found says.
void judge_runs_at_once(Judging& j, const Step& step, const GroupRuns& runs);

}  // namespace hook_model
