/*
 * Turns a failed check into a thrown TestFailure: the conditional checks return quietly when their
 * condition holds, otherwise they build a text and end in fail, which does the throwing. The
 * exception's constructor calls back into capture_backtrace_if_enabled, so the stack is taken
 * before unwinding starts. Whether it is taken depends on one process-wide atomic, filled from the
 * environment on first use.
 */
#include "runner/check.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "runner/platform/backtrace.hpp"
#include "runner/platform/environment.hpp"

namespace runner {

void fail(std::string message, SourceLocation where) { throw TestFailure(std::move(message), where); }

void check(bool condition, std::string_view message, SourceLocation where) {
    if (!condition) fail(std::string(message), where);
}

void check_got(bool condition, std::string_view message, std::string_view observed, SourceLocation where) {
    if (!condition) {
        std::string text(message);
        text += vell_common::message_text(observed);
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
namespace {

// -1: not read yet, 0: off, 1: on.
std::atomic<int> g_backtrace_state{-1};

}  // namespace

bool backtrace_enabled() {
    int state = g_backtrace_state.load(std::memory_order_relaxed);
    if (state < 0) {
        auto value = platform::environment_variable("TEST_BACKTRACE");
        if (value && !vell_common::is_valid_utf8(*value)) value.reset();  // not text: absent
        // The comparison is exact: "0" gives 0, while "00" or "false" gives 1.
        state = (value && *value != "0") ? 1 : 0;
        int expected = -1;
        // Stores only over -1. If another thread or set_backtrace_enabled got in after the load,
        // the exchange fails and puts the stored value in `expected`, which is adopted; a plain
        // store would overwrite that override.
        if (!g_backtrace_state.compare_exchange_strong(expected, state)) state = expected;
    }
    return state == 1;
}

void set_backtrace_enabled(bool enabled) { g_backtrace_state.store(enabled ? 1 : 0); }

std::vector<void*> capture_backtrace_if_enabled() {
    if (!backtrace_enabled()) return {};
    constexpr std::size_t kMaxFrames = 128;
    return platform::capture_stack(kMaxFrames);
}

void fail_equality(std::string_view message, std::string_view condition_text, const std::string& observed,
                   const std::string& expected, SourceLocation where) {
    std::string text;
    // check_eq passes no condition text and check_eq_that no message, so an empty message selects
    // the condition.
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
