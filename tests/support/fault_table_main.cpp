// Observes the fault table: runs every case of the suite against the
// failpoint build of vell once per fault named on the command line, and
// writes the table, in its file's form (see fault_table.hpp), to OUTPUT.
// scripts/fault_table runs it to compare the table with what the cases do,
// or to rewrite it.
//
//     hook_chain_fault_table OUTPUT FAULT...

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "runner/registry.hpp"
#include "tests/support/fault_table.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hook_chain_fault_table OUTPUT FAULT...\n");
        return 2;
    }
    try {
        vell_testing::FaultTable observed;
        for (const auto& test : runner::registry()) observed.cases.push_back(test.name);
        for (int i = 2; i < argc; ++i) observed.faults[argv[i]] = vell_testing::run_with_fault(argv[i]);
        const std::string text = vell_testing::fault_table_json(observed);
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "hook_chain_fault_table: cannot write %s\n", argv[1]);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hook_chain_fault_table: %s\n", e.what());
        return 1;
    }
}
