// The one part of the fault table's code that differs between suites: the
// table text each suite's build embeds (the generated header beside it).
#include "tests/support/fault_table.hpp"
#include "tests/support/fault_table_text.hpp"

namespace vell_testing {

const FaultTable& built_in_fault_table() {
    static const FaultTable table = parse_fault_table(kFaultTableText);
    return table;
}

}  // namespace vell_testing
