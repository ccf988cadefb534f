// Stands in for a runner executable: lists a fixed set of cases and runs one
// given --exact NAME. FAKE_RUNNER_LISTING=fail makes the listing fail,
// FAKE_RUNNER_LISTING=garbage makes it print more than the terse listing.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Names a listing must carry through whole: spaces, list separators,
// brackets, quotes, backslashes and variable references.
const std::vector<std::string> kCases = {
    "alpha", "beta_fails", "with space", "semi;colon", "br[ack]et", "quote\"d",
    "back\\slash", "dollar${x}", "close]]early", "close]=]later",
};

// What the PRE_TEST tests pass after the name.
const std::vector<std::string> kExtraArgs = {"--extra", "two words", "semi;colon"};

int list(const char* mode) {
    if (std::strcmp(mode, "fail") == 0) {
        std::printf("listing broke\n");
        std::fprintf(stderr, "on purpose\n");
        return 3;
    }
    for (const auto& name : kCases) std::printf("%s: test\n", name.c_str());
    std::printf("bench_one: benchmark\n");
    if (std::strcmp(mode, "garbage") == 0) std::printf("\n%zu tests, 1 benchmark\n", kCases.size());
    return 0;
}

int run(const std::string& name, const std::vector<std::string>& extra) {
    bool known = false;
    for (const auto& c : kCases) known = known || c == name;
    if (!known) {
        std::printf("no test named [%s]\n", name.c_str());
        return 2;
    }
    if (!extra.empty()) {
        if (extra != kExtraArgs) {
            std::printf("unexpected extra arguments\n");
            return 5;
        }
        const char* a = std::getenv("A");
        const char* b = std::getenv("B");
        if (a == nullptr || b == nullptr || std::strcmp(a, "1") != 0 || std::strcmp(b, "2") != 0) {
            std::printf("ENVIRONMENT not set\n");
            return 6;
        }
    }
    return name.find("fails") == std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef FAKE_NEEDS_EMULATOR
    const char* emulated = std::getenv("FAKE_RUNNER_EMULATED");
    if (emulated == nullptr || std::strcmp(emulated, "1") != 0) {
        std::printf("not run through the emulator\n");
        return 7;
    }
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"--list", "--format", "terse"}) {
        const char* mode = std::getenv("FAKE_RUNNER_LISTING");
        return list(mode != nullptr ? mode : "");
    }
    if (args.size() >= 2 && args[0] == "--exact") return run(args[1], {args.begin() + 2, args.end()});
    std::printf("unexpected arguments\n");
    return 64;
}
