// Interim entry: runs every registered case in order on this thread and
// exits 0 when all pass, 101 otherwise.
#include <cstdio>

#include "runner/check.hpp"
#include "runner/registry.hpp"

int main() {
    bool all_passed = true;
    for (const auto& test : runner::registry()) {
        try {
            test.run();
            std::printf("test %s ... ok\n", test.name.c_str());
        } catch (const runner::TestFailure& f) {
            all_passed = false;
            std::printf("test %s ... FAILED\n%s:%u:%u:\n%s\n", test.name.c_str(), f.where().file, f.where().line,
                        f.where().column, f.message().c_str());
        }
    }
    return all_passed ? 0 : 101;
}
