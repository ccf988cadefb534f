#pragma once

// Failpoints for the suite's own fault-injection tests. The product build
// compiles every failpoint to `false`, every pause point to nothing and every
// test setting to nullopt; the `vell_faulty` build reads the name of one
// active fault from the environment variable VELL_FAULT, the name of one
// pause point from VELL_PAUSE_AT, and test settings from their own variables.
#include <cstdint>
#include <optional>

#ifdef VELL_FAULT_INJECTION
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

// A number a test puts in place of the clock or of a limit (VELL_NOW: the
// Unix time the tool takes for now; VELL_TURN_LIMIT_MS: how long a write
// waits for its turn and its locks); nullopt when the variable is unset or
// not a number.
inline std::optional<std::int64_t> test_setting(const char* variable) {
    const auto text = platform::env_text(variable);
    std::int64_t value = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ptr != text->data() + text->size())
        return std::nullopt;
    return value;
}
}  // namespace vell
#else
namespace vell {
constexpr bool fault(const char*) { return false; }
constexpr void pause_point(const char*) {}
constexpr std::optional<std::int64_t> test_setting(const char*) { return std::nullopt; }
}  // namespace vell
#endif
