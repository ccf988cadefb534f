#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace runner {

enum class TestKind { Unit, Integration, Doc, Unknown };

// Whether a test is expected to fail, and optionally with which text.
struct ShouldPanic {
    enum class Mode { No, Yes, YesWithMessage };
    Mode mode = Mode::No;
    std::string expected;  // only for YesWithMessage

    bool is_no() const { return mode == Mode::No; }
};

// A test function takes nothing and returns nothing. It passes by returning
// and fails by throwing a TestFailure (see check.hpp); the run loop catches
// that at the test's boundary.
using TestFn = void (*)();

struct TestDescriptor {
    std::string name;
    bool ignore = false;
    std::optional<std::string> ignore_message;
    std::string source_path;
    std::uint64_t start_line = 0;
    std::uint64_t start_col = 0;
    std::uint64_t end_line = 0;
    std::uint64_t end_col = 0;
    ShouldPanic should_panic;
    TestKind kind = TestKind::Integration;
    TestFn run = nullptr;
};

// The executable's static table of tests, in ascending byte order of names.
// It is complete before main() runs; names are unique (a duplicate aborts
// the process at start-up, since it is a build mistake).
std::span<const TestDescriptor> registry();

// Markers given to RUNNER_TEST after the name.
//   runner::should_panic            the test passes only if it fails
//   runner::should_panic("text")    ... with a failure message containing "text"
//   runner::ignore                  skipped unless ignored tests are asked for
//   runner::ignore("reason")        ... showing the reason
struct ShouldPanicMarker {
    const char* expected = nullptr;
    constexpr ShouldPanicMarker operator()(const char* text) const { return ShouldPanicMarker{text}; }
};
struct IgnoreMarker {
    const char* reason = nullptr;
    constexpr IgnoreMarker operator()(const char* text) const { return IgnoreMarker{text}; }
};
inline constexpr ShouldPanicMarker should_panic{};
inline constexpr IgnoreMarker ignore{};

void apply_marker(TestDescriptor& desc, ShouldPanicMarker marker);
void apply_marker(TestDescriptor& desc, IgnoreMarker marker);

// The descriptor of an integration test named `name`, defined in `file` at
// `line`, its name starting at column `name_col`.
TestDescriptor describe_test(const char* name, const char* file, std::uint64_t line, std::uint64_t name_col,
                             TestFn fn);

// Adds one entry to the static table. Used by RUNNER_TEST at static
// initialisation time only.
struct Registrar {
    explicit Registrar(TestDescriptor desc);
    template <class... Markers>
    Registrar(const char* name, const char* file, std::uint64_t line, std::uint64_t name_col, TestFn fn,
              Markers... markers)
        : Registrar(with_markers(describe_test(name, file, line, name_col, fn), markers...)) {}

private:
    template <class... Markers>
    static TestDescriptor with_markers(TestDescriptor desc, Markers... markers) {
        (apply_marker(desc, markers), ...);
        return desc;
    }
};

namespace detail {
// Column of the test name in "RUNNER_TEST(name)" when the macro starts a line.
inline constexpr std::uint64_t kTestNameColumn = sizeof("RUNNER_TEST(");
}  // namespace detail

}  // namespace runner

// Defines and registers an integration test. Write it at the start of a line:
//     RUNNER_TEST(some_case) { ... }
//     RUNNER_TEST(fails_on_purpose, runner::should_panic("expected text")) { ... }
// The registry records the file, the line and the columns of the name; a
// self-test checks those against the source.
#define RUNNER_TEST(name, ...)                                                                  \
    static void name();                                                                         \
    static const ::runner::Registrar name##_registrar_{#name, __FILE__, __LINE__,                \
                                                       ::runner::detail::kTestNameColumn,        \
                                                       &name __VA_OPT__(, ) __VA_ARGS__};        \
    static void name()
