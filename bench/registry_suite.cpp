// A synthetic suite of N trivial cases, handed to the runner through its
// entry as any suite's registry is, for measuring the runner's own cost per
// case. The cases are built at start-up, not compiled one by one.
//
//     bench_registry_suite N [runner arguments...]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner/cli/entry.hpp"
#include "runner/registry.hpp"

namespace {

void trivial_case() {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_registry_suite N [runner arguments...]\n", stderr);
        return 2;
    }
    const auto count = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
    std::vector<runner::TestDescriptor> entries;
    entries.reserve(count);
    char name[48];
    for (std::size_t i = 0; i < count; ++i) {
        // Zero-padded, so that name order is number order, as the registry requires.
        std::snprintf(name, sizeof name, "trivial_case_%07zu", i);
        entries.push_back(runner::describe_test(name, __FILE__, static_cast<std::uint64_t>(__LINE__), 1, &trivial_case));
    }
    // The program name stays first; N is not the runner's.
    argv[1] = argv[0];
    return runner::test_main(argc - 1, argv + 1, entries);
}
