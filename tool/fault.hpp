#pragma once

// Failpoints for the suite's own fault-injection tests. The product build
// compiles every failpoint to `false` and every pause point to nothing; the
// `vell_faulty` build reads the name of one active fault from the environment
// variable VELL_FAULT, and the name of one pause point from VELL_PAUSE_AT.
#ifdef VELL_FAULT_INJECTION
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
namespace vell {
inline bool fault(const char* name) {
    const char* active = std::getenv("VELL_FAULT");
    return active != nullptr && std::strcmp(active, name) == 0;
}

// Holds the tool at the point `name` when VELL_PAUSE_AT names it, so that a
// test can interleave another run deterministically: creates the file
// VELL_PAUSE_FILE + ".reached", then waits until the file VELL_PAUSE_FILE no
// longer exists (at most 30 s).
inline void pause_point(const char* name) {
    const char* at = std::getenv("VELL_PAUSE_AT");
    const char* file = std::getenv("VELL_PAUSE_FILE");
    if (at == nullptr || file == nullptr || std::strcmp(at, name) != 0) return;
    std::ofstream(std::string(file) + ".reached").put('x');
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (std::filesystem::exists(file, ec) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace vell
#else
namespace vell {
constexpr bool fault(const char*) { return false; }
constexpr void pause_point(const char*) {}
}  // namespace vell
#endif
