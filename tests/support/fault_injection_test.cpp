// Proves that the cases catch the faults they guard: each row of the fault
// table (tests/hook_chain/fault_table.json) runs the cases the table was
// observed with against the failpoint build of vell with one fault switched
// on, and every case must either pass or fail with exactly the message
// recorded. A case the table does not know yet, or one that catches no
// fault, is reported by name (the test is skipped with the report, so that
// adding a case breaks nothing); scripts/fault_table --update records it.
// The report also goes to kTestWarningsFile, which ctest prints after its
// summary (CTestCustom.cmake), so that a plain ctest run shows it too.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_paths.hpp"
#include "runner/registry.hpp"
#include "tests/support/fault_table.hpp"

namespace {

using vell_testing::built_in_fault_table;
using vell_testing::CaseFailures;
using vell_testing::run_with_fault;

std::vector<std::string> fault_names() {
    std::vector<std::string> names;
    for (const auto& [fault, failures] : built_in_fault_table().faults) names.push_back(fault);
    return names;
}

// The table's cases that the suite still has, and the suite's cases that the
// table does not know.
std::set<std::string> table_cases_in_suite() {
    const auto& cases = built_in_fault_table().cases;
    std::set<std::string> in_suite;
    for (const auto& test : runner::registry())
        if (std::find(cases.begin(), cases.end(), test.name) != cases.end()) in_suite.insert(test.name);
    return in_suite;
}

std::vector<std::string> cases_new_to_the_table() {
    const std::set<std::string> known = table_cases_in_suite();
    std::vector<std::string> fresh;
    for (const auto& test : runner::registry())
        if (known.count(test.name) == 0) fresh.push_back(test.name);
    return fresh;
}

const char* const kUpdate = "scripts/fault_table --update";

// The table is compiled into this program: after the file changes (as
// scripts/fault_table --update writes it), the program must be rebuilt.
std::string differs_advice() {
    bool stale = false;
    std::ifstream in(kFaultTableFile, std::ios::binary);
    if (in.is_open()) {  // where the checkout cannot be read (another machine), nothing is said of it
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            stale = vell_testing::fault_table_json(vell_testing::parse_fault_table(text)) !=
                    vell_testing::fault_table_json(built_in_fault_table());
        } catch (const std::exception&) {
            stale = true;
        }
    }
    if (stale)
        return std::string("; but ") + kFaultTableFile +
               " is no longer the table this test was built with: rebuild (cmake --build with this build directory) "
               "and run it again";
    return std::string("; if the change is meant, ") + kUpdate +
           " rewrites the table, and its diff shows what changed (then rebuild: the table is compiled in)";
}

class FaultInjection : public testing::TestWithParam<std::string> {};

TEST_P(FaultInjection, GuardingCasesFailWithTheirExactMessage) {
    const std::string& fault = GetParam();
    if (const std::string why = vell_testing::fault_skip(fault); !why.empty()) GTEST_SKIP() << why;
    const std::set<std::string> known = table_cases_in_suite();
    CaseFailures expected;
    for (const auto& [name, message] : built_in_fault_table().faults.at(fault))
        if (known.count(name) != 0) expected[name] = message;
    EXPECT_EQ(run_with_fault(fault, &known), expected)
        << "under VELL_FAULT=" << fault << " the cases fail otherwise than the fault table records" << differs_advice();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, testing::ValuesIn(fault_names()),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                             std::string name = param_info.param;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(FaultInjection, FailpointBuildWithoutAFaultPassesEverything) {
    EXPECT_EQ(run_with_fault(""), CaseFailures{});
}

// Every case the table was observed with is still in the suite; a case
// renamed or removed needs the table rewritten.
TEST(FaultInjection, TheTablesCasesAreInTheSuite) {
    const std::set<std::string> in_suite = table_cases_in_suite();
    std::vector<std::string> gone;
    for (const auto& name : built_in_fault_table().cases)
        if (in_suite.count(name) == 0) gone.push_back(name);
    EXPECT_TRUE(gone.empty()) << "the fault table names cases the suite no longer has: " << testing::PrintToString(gone)
                              << "; " << kUpdate << " rewrites it";
}

// A case that guards no fault of the failpoint build passes unnoticed when
// the tool breaks what it checks. Such a case, and a case new to the table,
// are named here with the faults they catch; the test is then skipped (a
// warning, not a failure: adding a case must break nothing).
TEST(FaultInjection, EveryCaseGuardsAtLeastOneFault) {
    std::string report;
    for (const auto& name : cases_new_to_the_table()) {
        const std::set<std::string> only{name};
        std::string caught;
        for (const auto& fault : fault_names())
            if (!run_with_fault(fault, &only).empty()) caught += (caught.empty() ? "" : ", ") + fault;
        report += "warning: case " + name + " is not in the fault table yet; " +
                  (caught.empty() ? "it catches no fault of the failpoint build"
                                  : "under the failpoint build it catches: " + caught) +
                  " (" + kUpdate + " records it)\n";
    }
    for (const auto& name : table_cases_in_suite()) {
        bool guards = false;
        for (const auto& [fault, failures] : built_in_fault_table().faults) guards = guards || failures.count(name) != 0;
        if (!guards)
            report += "warning: case " + name +
                      " catches no fault of the failpoint build: the tool could break what it checks unnoticed; "
                      "give vell_faulty a fault for it (tool/fault.hpp, VELL_FAULT) and " +
                      kUpdate + " --add-fault NAME\n";
    }
    std::remove(kTestWarningsFile);
    if (report.empty()) return;
    std::ofstream(kTestWarningsFile) << report;  // a warning still, where it cannot be written
    GTEST_SKIP() << "\n" << report;
}

}  // namespace
