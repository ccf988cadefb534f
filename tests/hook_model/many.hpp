#pragma once

#include "tests/hook_model/command.hpp"

namespace hook_model {

// seed-many agent="a" from="f" body="b" count=N: N pending rows for one
// agent in one transaction, bodies "b #1 of N." to "b #N of N.".
const Command& seed_many_command();

}  // namespace hook_model
