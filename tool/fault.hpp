#pragma once

// Failpoints and sound choices for the suite's own tests. The product build
// compiles every failpoint and every choice to `false`, every pause point to
// nothing and every test setting to nullopt; the `vell_faulty` build reads
// the name of one active fault from the environment variable VELL_FAULT, of
// one sound choice from VELL_CHOICE, of one pause point from VELL_PAUSE_AT,
// and test settings from their own variables. Failpoint and choice names are
// those of tool/testing_names.def: fault() and choice() take no other (the
// code does not compile), and main refuses any other in the variables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {
namespace testing_names {

struct Name {
    std::string_view name;
    std::string_view what;
};

#define VELL_FAILPOINT(name, what) Name{name, what},
#define VELL_CHOICE(name, what)
inline constexpr Name kFailpoints[] = {
#include "tool/testing_names.def"
};
#undef VELL_FAILPOINT
#undef VELL_CHOICE
#define VELL_FAILPOINT(name, what)
#define VELL_CHOICE(name, what) Name{name, what},
inline constexpr Name kChoices[] = {
#include "tool/testing_names.def"
};
#undef VELL_FAILPOINT
#undef VELL_CHOICE

template <std::size_t N>
constexpr bool listed(const Name (&names)[N], std::string_view name) {
    for (const Name& n : names)
        if (n.name == name) return true;
    return false;
}

}  // namespace testing_names

// The name of a failpoint, or of a choice, as the code asks for it: only a
// name of tool/testing_names.def compiles (the throw makes the conversion of
// any other no constant expression).
struct FailpointName {
    consteval FailpointName(const char* literal) : text(literal) {  // implicit, from the literal
        if (!testing_names::listed(testing_names::kFailpoints, literal)) throw "not a failpoint of tool/testing_names.def";
    }
    const char* text;
};
struct ChoiceName {
    consteval ChoiceName(const char* literal) : text(literal) {  // implicit, from the literal
        if (!testing_names::listed(testing_names::kChoices, literal)) throw "not a choice of tool/testing_names.def";
    }
    const char* text;
};

}  // namespace vell

#ifdef VELL_FAULT_INJECTION
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tool/platform/environment.hpp"
#include "tool/text.hpp"
namespace vell {
inline bool fault(FailpointName name) { return platform::env_text("VELL_FAULT") == name.text; }
inline bool choice(ChoiceName name) { return platform::env_text("VELL_CHOICE") == name.text; }

// What main says before doing anything when VELL_FAULT or VELL_CHOICE holds
// a name this build does not know (a misspelt failpoint would otherwise test
// the sound tool); nullopt when both are unset, empty or known.
inline std::optional<std::string> unknown_testing_name() {
    for (const bool failpoints : {true, false}) {
        const char* variable = failpoints ? "VELL_FAULT" : "VELL_CHOICE";
        const auto value = platform::env_text(variable);
        if (!value) continue;
        const bool known = failpoints ? testing_names::listed(testing_names::kFailpoints, *value)
                                      : testing_names::listed(testing_names::kChoices, *value);
        if (!known)
            return std::string(variable) + " names no " + (failpoints ? "failpoint" : "choice") +
                   " of this build: " + quote_text(*value) + " (tool/testing_names.def lists them)";
    }
    return std::nullopt;
}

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
constexpr bool fault(FailpointName) { return false; }
constexpr bool choice(ChoiceName) { return false; }
inline std::optional<std::string> unknown_testing_name() { return std::nullopt; }
constexpr void pause_point(const char*) {}
constexpr std::optional<std::int64_t> test_setting(const char*) { return std::nullopt; }
}  // namespace vell
#endif
