/*
 * Drives TerminfoBackend with small hand-made descriptions and reads back what it sent through a
 * CapturePipe. The tests cover which capability is chosen and with which colour, what
 * set_foreground and reset report, and how expansion and write errors come back. Others check that
 * check_expansions predicts those errors while sending nothing and keeping the static variables as
 * they were. Taking from the pipe removes the bytes, so a later take sees only newer output.
 */
#include "runner/terminal/terminfo_backend.hpp"

#include <gtest/gtest.h>

#include "runner/terminal/terminal_test_env.hpp"

namespace runner::terminal {
namespace {

using testing::CapturePipe;

// Puts the whole number after the 3, so colour 200 gives "3200": meaningless as a colour, but it
// shows that the number was passed on unchanged.
constexpr const char* kAnsiSetaf = "\x1b[3%p1%dm";
// Colours below 8 print 3 and the colour; the others print 9 and the colour less 8. So 2 gives 32
// and 9 gives 91, which shows whether a bright colour arrived unfolded.
constexpr const char* kAixtermSetaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m";

// A null argument leaves the capability out of the description altogether, which is not the same
// as an empty string: an absent sgr0 lets reset move on to sgr or op.
TerminalDescription description(std::optional<std::uint32_t> colors, const char* setaf, const char* setab,
                                const char* sgr0 = "\x1b[m") {
    TerminalDescription d;
    if (colors) d.numbers.emplace("colors", *colors);
    if (setaf) d.strings.emplace("setaf", setaf);
    if (setab) d.strings.emplace("setab", setab);
    if (sgr0) d.strings.emplace("sgr0", sgr0);
    return d;
}

// The number in "colors" counts only when both setaf and setab are present, even though nothing
// here ever sends setab. Otherwise the count stays 0, which turns set_foreground into a no-op.
TEST(TerminfoBackend, ColourCountNeedsSetafAndSetab) {
    EXPECT_EQ(TerminfoBackend(description(8, kAnsiSetaf, "x")).colour_count(), 8u);
    EXPECT_EQ(TerminfoBackend(description(256, kAnsiSetaf, "x")).colour_count(), 256u);
    EXPECT_EQ(TerminfoBackend(description(8, kAnsiSetaf, nullptr)).colour_count(), 0u);
    EXPECT_EQ(TerminfoBackend(description(8, nullptr, "x")).colour_count(), 0u);
    EXPECT_EQ(TerminfoBackend(description(std::nullopt, kAnsiSetaf, "x")).colour_count(), 0u);
    EXPECT_EQ(TerminfoBackend(msys_description()).colour_count(), 8u);
}

TEST(TerminfoBackend, SetForegroundFoldsBrightColoursBeyondTheCount) {
    struct Case {
        std::optional<std::uint32_t> colors;
        const char* setaf;
        const char* setab;
        std::uint8_t colour;
        std::string expected;  // empty: nothing emitted, reports false
    };
    // Folding applies only to 8..15 and only when the colour is beyond the count: with 8 colours,
    // 11 becomes 3, while with 16 colours 9 is sent as it is. The folded colour must still fit:
    // with 2 colours, 9 becomes 1 and is sent. Colour 3 is outside the bright range, so it is not
    // folded and nothing is sent.
    const Case cases[] = {
        {8, kAnsiSetaf, "b", 1, "\x1b[31m"},
        {8, kAnsiSetaf, "b", 7, "\x1b[37m"},
        {8, kAnsiSetaf, "b", 8, "\x1b[30m"},            // bright black becomes black
        {8, kAnsiSetaf, "b", 11, "\x1b[33m"},
        {8, kAnsiSetaf, "b", 15, "\x1b[37m"},
        {8, kAnsiSetaf, "b", 16, ""},                   // beyond the bright range: nothing
        {8, kAnsiSetaf, "b", 255, ""},
        {16, kAixtermSetaf, "b", 9, "\x1b[91m"},        // within the count: no folding
        {16, kAixtermSetaf, "b", 2, "\x1b[32m"},
        {256, kAnsiSetaf, "b", 200, "\x1b[3200m"},
        {2, kAnsiSetaf, "b", 9, "\x1b[31m"},            // folded into the count
        {2, kAnsiSetaf, "b", 3, ""},                    // not bright, not within the count
        {8, kAnsiSetaf, nullptr, 1, ""},                // no setab: no colours at all
        {8, kAnsiSetaf, nullptr, 9, ""},
        {8, nullptr, "b", 1, ""},
        {std::nullopt, kAnsiSetaf, "b", 1, ""},
        {0, kAnsiSetaf, "b", 0, ""},
    };
    for (const auto& c : cases) {
        CapturePipe out;
        TerminfoBackend backend(description(c.colors, c.setaf, c.setab), out.fd());
        auto emitted = backend.set_foreground(c.colour);
        ASSERT_TRUE(emitted.ok()) << emitted.error().message;
        // The cast makes the colour print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(emitted.value(), !c.expected.empty()) << "colour " << int{c.colour} << " of " << c.colors.value_or(0);
        EXPECT_EQ(out.take(), c.expected) << "colour " << int{c.colour} << " of " << c.colors.value_or(0);
    }
}

TEST(TerminfoBackend, ResetUsesSgr0ThenSgrThenOp) {
    struct Case {
        std::map<std::string, std::string, std::less<>> strings;
        std::string expected;
    };
    // reset passes no parameters, so in the sgr row %p1 and %p2 are 0, both conditionals are
    // skipped, and "\x1b[0" is followed directly by "m".
    const Case cases[] = {
        {{{"sgr0", "\x1b[0m"}, {"sgr", "S"}, {"op", "O"}}, "\x1b[0m"},
        {{{"sgr", "\x1b[0%?%p1%t;7%;%?%p2%t;4%;m"}, {"op", "O"}}, "\x1b[0m"},   // with all parameters 0
        {{{"op", "\x1b[39;49m"}}, "\x1b[39;49m"},
        {{{"sgr0", ""}, {"op", "O"}}, ""},                                 // present but empty: still the one used
        {{{"setaf", "A"}, {"bold", "B"}}, ""},
    };
    for (const auto& c : cases) {
        CapturePipe out;
        TerminalDescription d;
        d.strings = c.strings;
        // Worked out before the description is moved into the backend, because `d` must not be
        // relied on afterwards.
        const bool has_reset = d.string("sgr0") || d.string("sgr") || d.string("op");
        TerminfoBackend backend(std::move(d), out.fd());
        auto emitted = backend.reset();
        ASSERT_TRUE(emitted.ok()) << emitted.error().message;
        // The returned flag follows the presence of a capability and not the number of bytes: an
        // empty sgr0 reports true although nothing arrives in the pipe.
        EXPECT_EQ(emitted.value(), has_reset) << c.expected;
        EXPECT_EQ(out.take(), c.expected);
    }
}

TEST(TerminfoBackend, WithoutSetabNeverColoursButStillResets) {
    CapturePipe out;
    // Without setab the colour count is 0, so even colour 1 is beyond it, while reset does not
    // look at the count and still sends sgr0.
    TerminfoBackend backend(description(8, kAnsiSetaf, nullptr, "\x1b(B\x1b[m"), out.fd());
    for (std::uint8_t colour : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{9}}) {
        auto emitted = backend.set_foreground(colour);
        ASSERT_TRUE(emitted.ok());
        EXPECT_FALSE(emitted.value());
    }
    auto reset = backend.reset();
    ASSERT_TRUE(reset.ok());
    EXPECT_TRUE(reset.value());
    EXPECT_EQ(out.take(), "\x1b(B\x1b[m");
}

TEST(TerminfoBackend, ExpansionErrorsAreInvalidDataAndWriteNothing) {
    CapturePipe out;
    // setaf contains an unknown escape, and sgr0 pops a number although reset pushes none, so the
    // two calls fail for different reasons.
    TerminfoBackend backend(description(8, "\x1b[3%p1%zm", "b", "\x1b[%dm"), out.fd());
    auto colour = backend.set_foreground(1);
    ASSERT_FALSE(colour.ok());
    EXPECT_EQ(colour.error().code, std::make_error_code(std::errc::illegal_byte_sequence));
    EXPECT_NE(colour.error().message.find("%z"), std::string::npos) << colour.error().message;
    auto reset = backend.reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_NE(reset.error().message.find("underflow"), std::string::npos) << reset.error().message;
    // Both strings begin with ordinary text before the faulty escape. None of it may reach the
    // terminal, where half a sequence would swallow the text that follows.
    EXPECT_EQ(out.take(), "");
}

TEST(TerminfoBackend, SendsNoDelays) {
    CapturePipe out;
    // A delay sits at the end of both capabilities, so colouring and resetting are each shown to
    // drop it.
    TerminfoBackend backend(description(8, "\x1b[3%p1%dm$<1/>", "b", "\x1b[m\x0f$<2>"), out.fd());
    ASSERT_TRUE(backend.set_foreground(1).ok());
    ASSERT_TRUE(backend.reset().ok());
    EXPECT_EQ(out.take(), "\x1b[31m\x1b[m\x0f");
}

TEST(TerminfoBackend, CheckExpansionsCoversWhatSetForegroundAndResetWouldEmit) {
    // setaf that underflows its stack for colour 3 only.
    constexpr const char* kBadForThree = "\x1b[3%p1%d%?%p1%{3}%=%t%+%;m";
    struct Case {
        const char* what;
        TerminalDescription d;
        std::vector<std::uint8_t> colours;
        bool ok;
    };
    // In kBadForThree only colour 3 makes the condition true and reaches %+ with an empty stack.
    // Colour 11 fails too, as it folds to 3 with 8 colours. The same string passes when
    // set_foreground would never expand it: without setab, or when the count is 2. In the sequence
    // rows, setaf stores 1 in A, so the reset's condition holds and its %+ underflows; with no
    // colours A is still 0 and the reset passes.
    const Case cases[] = {
        {"ANSI colours", description(8, kAnsiSetaf, "b"), {1, 2, 3}, true},
        {"colour that fails", description(8, kBadForThree, "b"), {1, 2, 3}, false},
        {"colours that do not", description(8, kBadForThree, "b"), {1, 2}, true},
        {"bright colour folded onto the one that fails", description(8, kBadForThree, "b"), {11}, false},
        {"setaf never used without setab", description(8, kBadForThree, nullptr), {1, 2, 3}, true},
        {"setaf never used beyond the count", description(2, kBadForThree, "b"), {3}, true},
        {"reset that fails", description(8, kAnsiSetaf, "b", "\x1b%!1"), {}, false},
        {"no reset string", description(8, kAnsiSetaf, "b", nullptr), {1, 2, 3}, true},
        // sgr0 keeps A set by setaf, and then fails: the calls are checked in sequence.
        {"reset that fails after setaf", description(8, "%p1%PA\x1b[3%p1%dm", "b", "%?%gA%t%+%;\x1b[m"), {1}, false},
        {"the same reset alone", description(8, "%p1%PA\x1b[3%p1%dm", "b", "%?%gA%t%+%;\x1b[m"), {}, true},
    };
    for (const auto& c : cases) {
        CapturePipe out;
        TerminfoBackend backend(c.d, out.fd());
        auto status = backend.check_expansions(c.colours);
        EXPECT_EQ(status.ok(), c.ok) << c.what;
        if (!status.ok()) {
            EXPECT_EQ(status.error().code, std::make_error_code(std::errc::illegal_byte_sequence)) << c.what;
        }
        // Checked for failing and passing rows alike, because a check must leave no trace on the
        // terminal.
        EXPECT_EQ(out.take(), "") << c.what;
    }

    // A description without sgr0 resets with sgr, and only that is checked.
    TerminalDescription sgr_reset = description(8, kAnsiSetaf, "b", nullptr);
    sgr_reset.strings.emplace("sgr", "\x1b[0m");
    // This op would underflow if it were expanded, so success shows that the search stops at sgr.
    sgr_reset.strings.emplace("op", "%!");
    const std::uint8_t colours[] = {1, 2, 3};
    EXPECT_TRUE(TerminfoBackend(sgr_reset).check_expansions(colours).ok());
}

TEST(TerminfoBackend, CheckExpansionsLeavesTheStaticVariablesAlone) {
    CapturePipe out;
    // setaf prints the value kept from the previous call and then stores the current colour, which
    // makes the static variable visible in the output.
    TerminfoBackend backend(description(8, "%gA%d%p1%PA", "b", nullptr), out.fd());
    ASSERT_TRUE(backend.set_foreground(1).ok());
    const std::uint8_t colours[] = {2, 3};
    ASSERT_TRUE(backend.check_expansions(colours).ok());
    ASSERT_TRUE(backend.set_foreground(5).ok());
    // The first call prints 0 and stores 1, and the last prints that 1. Had the check worked on
    // the backend's own variables, the last call would have printed 3, the colour checked last.
    EXPECT_EQ(out.take(), "01");
}

TEST(TerminfoBackend, WritesGoStraightToTheDescriptor) {
    CapturePipe out;
    TerminfoBackend backend(msys_description(), out.fd());
    ASSERT_TRUE(backend.write_all("plain ").ok());
    // This take empties the pipe, so the comparison at the end of the test covers only the
    // coloured part.
    EXPECT_EQ(out.take(), "plain ") << "visible before any flush";
    ASSERT_TRUE(backend.set_foreground(2).ok());
    ASSERT_TRUE(backend.write_all("ok").ok());
    ASSERT_TRUE(backend.reset().ok());
    ASSERT_TRUE(backend.flush().ok());
    EXPECT_EQ(out.take(), "\x1b[32mok\x1b[0m");
}

TEST(TerminfoBackend, WriteErrorsAreReported) {
    int fds[2];
    ASSERT_EQ(test_support::make_pipe(fds), 0);
    // With the only read end closed, writing to the pipe fails with a broken-pipe error.
    test_support::close_fd(fds[0]);
    TerminfoBackend backend(msys_description(), fds[1]);
    // Must come before the first write: on POSIX systems the default action of SIGPIPE would end
    // the test process before the error could be returned.
    test_support::ignore_broken_pipe_signal();
    auto written = backend.write_all("x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, std::make_error_code(std::errc::broken_pipe));
    auto colour = backend.set_foreground(1);
    // The expansion succeeds here, so this failure comes from the write and shows that emit passes
    // it on.
    EXPECT_FALSE(colour.ok());
    test_support::close_fd(fds[1]);
}

TEST(TerminfoBackend, StaticVariablesLastAcrossCalls) {
    CapturePipe out;
    TerminfoBackend backend(description(8, "%gA%d%p1%PA", "b"), out.fd());
    ASSERT_TRUE(backend.set_foreground(3).ok());
    ASSERT_TRUE(backend.set_foreground(5).ok());
    // The first call prints the initial 0 and stores 3; the second prints that 3. Fresh variables
    // for each call would give "00".
    EXPECT_EQ(out.take(), "03");
}

}  // namespace
}  // namespace runner::terminal
