#pragma once

// Failpoints for the suite's own fault-injection tests. The product build
// compiles every failpoint to `false` and every pause point to nothing; the
// `vell_faulty` build reads the name of one active fault from the environment
// variable VELL_FAULT, and the name of one pause point from VELL_PAUSE_AT.
#ifdef VELL_FAULT_INJECTION
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tool/platform/environment.hpp"
namespace vell {
inline bool fault(const char* name) { return platform::env_text("VELL_FAULT") == name; }

// Holds the tool at the point `name` when VELL_PAUSE_AT names it, so that a
// test can interleave another run deterministically: creates the file
// VELL_PAUSE_FILE + ".reached", then waits until the file VELL_PAUSE_FILE no
// longer exists (at most 30 s).
inline void pause_point(const char* name) {
    const auto file = platform::env_path("VELL_PAUSE_FILE");
    if (!file || platform::env_text("VELL_PAUSE_AT") != name) return;
    std::ofstream(std::filesystem::path(*file) += ".reached").put('x');
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (std::filesystem::exists(*file, ec) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace vell
#else
namespace vell {
constexpr bool fault(const char*) { return false; }
constexpr void pause_point(const char*) {}
}  // namespace vell
#endif
