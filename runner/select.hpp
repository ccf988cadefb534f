#pragma once

#include <span>
#include <vector>

#include "runner/records.hpp"
#include "runner/registry.hpp"

namespace runner {

// The entries a listing or a run concerns, in registry order: those matching
// any filter (all when there is none), less those matching any skip filter
// (a match is a substring, or with `exact` the whole name), less the
// should-panic ones when they are excluded; then the ignored mode applies
// (Yes clears every `ignore`, Only keeps the ignored entries and clears their
// flag, No changes nothing).
std::vector<TestDescriptor> select_tests(const RunConfig& config, std::span<const TestDescriptor> entries);

}  // namespace runner
