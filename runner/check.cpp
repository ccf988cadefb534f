#include "runner/check.hpp"

namespace runner {

void fail(std::string message, SourceLocation where) { throw TestFailure(std::move(message), where); }

void check(bool condition, std::string_view message, SourceLocation where) {
    if (!condition) fail(std::string(message), where);
}

void check_got(bool condition, std::string_view message, std::string_view observed, SourceLocation where) {
    if (!condition) {
        std::string text(message);
        text += observed;
        fail(std::move(text), where);
    }
}

void check_that(bool condition, std::string_view condition_text, SourceLocation where) {
    if (!condition) {
        std::string text = "assertion failed: ";
        text += condition_text;
        fail(std::move(text), where);
    }
}

void fail_setup(std::string_view step, std::string_view error, SourceLocation where) {
    std::string text(step);
    text += ": ";
    text += error;
    fail(std::move(text), where);
}

namespace detail {

void fail_equality(std::string_view message, std::string_view condition_text, const std::string& observed,
                   const std::string& expected, SourceLocation where) {
    std::string text;
    if (!message.empty()) {
        text = message;
    } else {
        text = "assertion failed: ";
        text += condition_text;
    }
    text += "\n  observed: ";
    text += observed;
    text += "\n  expected: ";
    text += expected;
    fail(std::move(text), where);
}

}  // namespace detail
}  // namespace runner
