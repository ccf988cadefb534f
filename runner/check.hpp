#pragma once

#include <cstdint>
#include <exception>
#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace runner {

// Where a check was called. Filled from compiler builtins at the call site;
// the build maps the project root away, so `file` is relative to it.
struct SourceLocation {
    const char* file = "";
    std::uint32_t line = 0;
    std::uint32_t column = 0;

#if __has_builtin(__builtin_COLUMN)
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint32_t line = __builtin_LINE(),
                                            std::uint32_t column = __builtin_COLUMN()) {
        return SourceLocation{file, line, column};
    }
#else
    static constexpr SourceLocation current(std::source_location l = std::source_location::current()) {
        return SourceLocation{l.file_name(), l.line(), l.column()};
    }
#endif
};

namespace detail {
// The return addresses of the calling stack when TEST_BACKTRACE asks for
// backtraces (set to anything but "0"), else nothing. The setting is read
// once per process.
std::vector<void*> capture_backtrace_if_enabled();
bool backtrace_enabled();
// Overrides the setting for the rest of the process (tests of the report).
void set_backtrace_enabled(bool enabled);
}  // namespace detail

// What a failed check throws. The run loop catches it at the test's boundary
// and turns it into the failure report and a failed outcome. When backtraces
// are on, it keeps the stack of the place that raised it.
class TestFailure : public std::exception {
public:
    TestFailure(std::string message, SourceLocation where)
        : message_(std::move(message)), where_(where), backtrace_(detail::capture_backtrace_if_enabled()) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const SourceLocation& where() const { return where_; }
    // Return addresses, innermost first; empty when backtraces are off.
    const std::vector<void*>& backtrace() const { return backtrace_; }

private:
    std::string message_;
    SourceLocation where_;
    std::vector<void*> backtrace_;
};

// Ends the test with `message`.
[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::current());

// Ends the test with `message` unless `condition` holds.
void check(bool condition, std::string_view message, SourceLocation where = SourceLocation::current());

// Ends the test with `message` followed by the observed text unless
// `condition` holds. Used for messages that end in "got: ". The observed
// text is what a tool printed or left, shown as a transcript shows it
// (vell_common::message_text): printable text as it stands, a line feed as
// \n, control characters, bidirectional controls and bytes that are not
// UTF-8 escaped, so that none of it acts on a terminal or reads as a line
// of the runner's own.
void check_got(bool condition, std::string_view message, std::string_view observed,
               SourceLocation where = SourceLocation::current());

// A check without a message of its own: fails with "assertion failed: "
// and the text of the condition.
void check_that(bool condition, std::string_view condition_text,
                SourceLocation where = SourceLocation::current());

// Ends a test whose setup step (not under test) failed: the step, ": ",
// and the underlying error.
[[noreturn]] void fail_setup(std::string_view step, std::string_view error,
                             SourceLocation where = SourceLocation::current());

namespace detail {
template <class T>
std::string show(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        std::string out = "\"";
        out += std::string_view(value);
        out += '"';
        return out;
    } else {
        std::ostringstream os;
        os << value;
        return os.str();
    }
}
[[noreturn]] void fail_equality(std::string_view message, std::string_view condition_text,
                                const std::string& observed, const std::string& expected,
                                SourceLocation where);
}  // namespace detail

// Equality check. On failure the message (or, without one, the condition
// text) is followed by the observed and the expected value, one per line.
template <class A, class B>
void check_eq(const A& observed, const B& expected, std::string_view message,
              SourceLocation where = SourceLocation::current()) {
    if (!(observed == expected)) {
        detail::fail_equality(message, {}, detail::show(observed), detail::show(expected), where);
    }
}

template <class A, class B>
void check_eq_that(const A& observed, const B& expected, std::string_view condition_text,
                   SourceLocation where = SourceLocation::current()) {
    if (!(observed == expected)) {
        detail::fail_equality({}, condition_text, detail::show(observed), detail::show(expected), where);
    }
}

}  // namespace runner
