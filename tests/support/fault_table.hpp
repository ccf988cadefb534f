#pragma once

// The fault table: which cases fail, and with which exact message, when the
// failpoint build of vell (vell_faulty) runs with one fault switched on. Its
// data lives in tests/hook_chain/fault_table.json, which scripts/fault_table
// writes from observed runs and a person reviews as a diff; the build embeds
// it in the fault-injection test, which checks that it still holds.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vell_testing {

// Case name -> the exact message of its failure.
using CaseFailures = std::map<std::string, std::string>;

struct FaultTable {
    std::vector<std::string> cases;              // the cases the table was observed with
    std::map<std::string, CaseFailures> faults;  // fault name -> the cases that fail under it
};

// Reads the file's form; throws std::runtime_error naming what is wrong.
FaultTable parse_fault_table(std::string_view json_text);

// The file's form: two-space indented JSON, keys in byte order, one line per
// case and per failure, a final line feed.
std::string fault_table_json(const FaultTable& table);

// The table as it was when this program was built.
const FaultTable& built_in_fault_table();

// What the table records of a failure: by default its exact message. A suite
// whose messages name what a generator drew (the model suite's sequence
// numbers and steps) sets a shorter entry, so that its table survives a
// change of the generator; it is set before the first run, at start-up.
using FailureEntry = std::string (*)(const std::string& message);
void set_failure_entry(FailureEntry entry);

// Why a failpoint's row cannot be shown on this machine ("" when it can): a
// suite whose cases need what a platform lacks to show a fault (the model
// suite's kills at a chosen call, which only strace gives) sets it, and the
// fault-injection test skips that row, saying why, instead of failing it.
using FaultSkip = std::function<std::string(const std::string& fault)>;
void set_fault_skip(FaultSkip skip);
std::string fault_skip(const std::string& fault);

// Runs the registry's cases (those in `only`, when given) on this thread with
// VELL_FAULT set to `fault` (empty: no fault); returns the failures, each as
// the table records it.
CaseFailures run_with_fault(const std::string& fault, const std::set<std::string>* only = nullptr);

}  // namespace vell_testing
