// GoogleTest running N trivial tests in one process, the peer for the
// runner's own cost per case. The tests are registered at start-up.
//
//     bench_gtest_trivial N [GoogleTest arguments...]

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class Trivial : public testing::Test {
public:
    void TestBody() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_gtest_trivial N [GoogleTest arguments...]\n", stderr);
        return 2;
    }
    const auto count = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
    argv[1] = argv[0];
    int rest = argc - 1;
    testing::InitGoogleTest(&rest, argv + 1);
    char name[48];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "trivial_case_%07zu", i);
        testing::RegisterTest("Trivial", name, nullptr, nullptr, __FILE__, __LINE__,
                              []() -> testing::Test* { return new Trivial; });
    }
    return RUN_ALL_TESTS();
}
