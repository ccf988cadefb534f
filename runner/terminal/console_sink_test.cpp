/*
 * Checks how a sink is chosen from an environment and which bytes it then emits. The tests build
 * terminal descriptions in a temporary directory, or use installed ones, and point a fake
 * environment at them. The chosen sink writes into a pipe, and the captured bytes are compared
 * with the expected text. One helper plays the part of a reporter, so plain, terminfo and msys
 * output are all judged by the same sequence of calls. The last tests cover a failing descriptor
 * and a standard output that is a pipe.
 */
#include "runner/terminal/console_sink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "runner/platform/environment.hpp"
#include "runner/platform/test_support.hpp"
#include "runner/terminal/terminal_test_env.hpp"
#include "runner/terminal/terminfo_backend.hpp"
#include "runner/terminal/terminfo_test_support.hpp"

namespace runner::terminal {
namespace {

using testing::CapturePipe;
using testing::fake_environment;
using testing::TempDir;

// The sink owns its terminal handle through a unique_ptr, so it can be handed on by moving but not
// duplicated.
static_assert(!std::is_copy_constructible_v<ConsoleSink>);
static_assert(std::is_nothrow_move_constructible_v<ConsoleSink>);
static_assert(std::is_nothrow_move_assignable_v<ConsoleSink>);

// Writes text in the given colour and resets, as a reporter does.
std::string coloured_word(ConsoleSink& sink, CapturePipe& out) {
    // Every call must succeed even on a plain sink, where colouring and resetting report false as
    // their value but not as an error.
    EXPECT_TRUE(sink.write("test ").ok());
    EXPECT_TRUE(sink.set_foreground(2).ok());
    EXPECT_TRUE(sink.write("ok").ok());
    EXPECT_TRUE(sink.reset().ok());
    // Flush comes before the pipe is read, because a terminal handle may hold bytes back until
    // then.
    EXPECT_TRUE(sink.flush().ok());
    return out.take();
}

TEST(ConsoleSink, PlainOutputNeverColours) {
    CapturePipe out;
    ConsoleSink sink = ConsoleSink::plain_fd(out.fd());
    EXPECT_FALSE(sink.is_terminal());
    EXPECT_EQ(sink.handle(), nullptr);
    auto colour = sink.set_foreground(1);
    // Two things are checked apart: the call succeeds, and its value says that nothing was
    // emitted.
    ASSERT_TRUE(colour.ok());
    EXPECT_FALSE(colour.value());
    auto reset = sink.reset();
    ASSERT_TRUE(reset.ok());
    EXPECT_FALSE(reset.value());
    EXPECT_EQ(coloured_word(sink, out), "test ok");
    EXPECT_FALSE(ConsoleSink::plain_stdout().is_terminal());
}

TEST(ConsoleSink, GoesThroughItsTerminalHandle) {
    CapturePipe out;
    ConsoleSink sink = ConsoleSink::with_handle(std::make_unique<TerminfoBackend>(msys_description(), out.fd()));
    EXPECT_TRUE(sink.is_terminal());
    EXPECT_EQ(coloured_word(sink, out), "test \x1b[32mok\x1b[0m");
    // Moving passes the same backend to the new sink, so output goes on into the same pipe. From
    // here on only the moved sink is used.
    ConsoleSink moved = std::move(sink);
    EXPECT_TRUE(moved.is_terminal());
    EXPECT_EQ(coloured_word(moved, out), "test \x1b[32mok\x1b[0m");
}

TEST(ConsoleSink, ChoosesFromTheEnvironment) {
    TempDir root;
    testing::CompiledDescription compiled;
    compiled.names = "fancy";
    // Colours need the number and both colour strings. The $<1/> and $<2> parts are delays, which
    // must not show up in the output: green gives "<fg 2>" and the reset "<reset>".
    compiled.number(testing::kColors, 8);
    compiled.string(testing::kSetaf, "<fg %p1%d>$<1/>").string(testing::kSetab, "<bg>").string(testing::kSgr0, "<reset>$<2>");
    root.write("dirs/f/fancy", compiled.bytes());
    testing::CompiledDescription monochrome;
    // Without colours the sink still has a terminal handle, so the reset string is sent although
    // no colour was set.
    monochrome.string(testing::kSgr0, "<mono reset>");
    root.write("dirs/m/mono", monochrome.bytes());
    root.write("dirs/b/broken", "garbage");
    // Strings the reports would use that do not expand: yellow's setaf, and sgr0.
    testing::CompiledDescription bad_colour;
    bad_colour.number(testing::kColors, 8);
    // Only colour 3 fails. For 1 and 2 the condition is false and the result is "<fg 1>" or "<fg
    // 2>"; for 3 the comparison holds and %+ runs with nothing left on the stack. A check of green
    // alone would therefore accept this description.
    bad_colour.string(testing::kSetaf, "<fg %p1%d%?%p1%{3}%=%t%+%;>").string(testing::kSetab, "<bg>");
    bad_colour.string(testing::kSgr0, "<reset>");
    root.write("dirs/b/bad-colour", bad_colour.bytes());
    testing::CompiledDescription bad_reset;
    // The op string expands, but it does not make up for an sgr0 that does not: the whole
    // description is still rejected.
    bad_reset.string(testing::kSgr0, "<reset %!>").string(testing::kOp, "<op>");
    root.write("dirs/b/bad-reset", bad_reset.bytes());
    // setaf does not expand, but without setab it is never used.
    testing::CompiledDescription unused_colour = bad_colour;
    // The offset 0xFFFF marks a string as absent, so the copy keeps its bad setaf but loses setab.
    unused_colour.offsets[testing::kSetab] = 0xFFFF;
    root.write("dirs/u/unused-colour", unused_colour.bytes());
    const std::string dirs = root.path() + "/dirs";

    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool terminal;
        std::string output;
    };
    const std::string plain = "test ok";
    const std::string msys = "test \x1b[32mok\x1b[0m";
    // The msys fallback needs TERM to be set, though it may be empty, and MSYSCON to be exactly
    // "mintty.exe". A description that loads and expands wins over it.
    const Case cases[] = {
        {"description found, delays not sent", {{"TERM", "fancy"}}, true, "test <fg 2>ok<reset>"},
        {"found beats msys", {{"TERM", "fancy"}, {"MSYSCON", "mintty.exe"}}, true, "test <fg 2>ok<reset>"},
        {"no colours, still a terminal", {{"TERM", "mono"}}, true, "test ok<mono reset>"},
        {"not found", {{"TERM", "nowhere"}}, false, plain},
        {"malformed", {{"TERM", "broken"}}, false, plain},
        {"not found under mintty", {{"TERM", "nowhere"}, {"MSYSCON", "mintty.exe"}}, true, msys},
        {"malformed under mintty", {{"TERM", "broken"}, {"MSYSCON", "mintty.exe"}}, true, msys},
        {"colour string that does not expand", {{"TERM", "bad-colour"}}, false, plain},
        {"reset string that does not expand", {{"TERM", "bad-reset"}}, false, plain},
        {"unexpandable under mintty", {{"TERM", "bad-colour"}, {"MSYSCON", "mintty.exe"}}, true, msys},
        {"unexpandable but never used", {{"TERM", "unused-colour"}}, true, "test ok<reset>"},
        {"empty TERM under mintty", {{"TERM", ""}, {"MSYSCON", "mintty.exe"}}, true, msys},
        {"another console", {{"TERM", "nowhere"}, {"MSYSCON", "sh.exe"}}, false, plain},
        {"TERM unset", {{"MSYSCON", "mintty.exe"}}, false, plain},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        // Setting TERMINFO_DIRS takes the home and system directories out of the search, so
        // descriptions installed on the machine cannot change the result.
        env["TERMINFO_DIRS"] = dirs;
        CapturePipe out;
        ConsoleSink sink = ConsoleSink::choose(fake_environment(env), out.fd());
        // Where a console handle always exists, the fallback is a terminal handle too, so
        // is_terminal may be true in the plain cases. The bytes must be the same either way.
        EXPECT_EQ(sink.is_terminal(), c.terminal || test_support::kTerminalHandleAlwaysExists) << c.what;
        EXPECT_EQ(coloured_word(sink, out), c.output) << c.what;
    }
}

// Descriptions as ncurses ships them: vt100's sgr0 ends in a delay, and the
// colour or reset strings of tek4107 and tvi9065 do not expand.
TEST(ConsoleSink, ChoosesFromInstalledDescriptions) {
    const std::string kSystemDirectories =
        std::string("/usr/share/terminfo") + platform::kPathListSeparator + "/lib/terminfo";
    struct Case {
        const char* term;
        bool terminal;
        std::string output;
    };
    // The vt100 case has no colours, so only its reset appears, without the delay.
    const Case cases[] = {
        {"vt100", true, "test ok\x1b[m\x0f"},
        {"xterm-256color", true, "test \x1b[32mok\x1b(B\x1b[m"},
        {"tek4107", false, "test ok"},
        {"tvi9065", false, "test ok"},
    };
    const auto env = fake_environment({{"TERMINFO_DIRS", kSystemDirectories}});
    const auto directories = description_directories(env, std::nullopt);
    // All descriptions are looked up before any is tested, so a missing one skips the whole test
    // rather than leaving it half done.
    for (const auto& c : cases) {
        if (!find_description_file(c.term, directories)) {
            GTEST_SKIP() << c.term << " is not installed (ncurses-base and ncurses-term have these descriptions)";
        }
    }
    for (const auto& c : cases) {
        CapturePipe out;
        ConsoleSink sink = ConsoleSink::choose(
            fake_environment({{"TERM", c.term}, {"TERMINFO_DIRS", kSystemDirectories}}), out.fd());
        EXPECT_EQ(sink.is_terminal(), c.terminal || test_support::kTerminalHandleAlwaysExists) << c.term;
        EXPECT_EQ(coloured_word(sink, out), c.output) << c.term;
    }
}

TEST(ConsoleSink, WriteErrorsAreReported) {
    // Descriptor -1 is never open, so the write fails, and the sink must pass the system's error
    // code on unchanged.
    ConsoleSink sink = ConsoleSink::plain_fd(-1);
    auto status = sink.write("x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, std::make_error_code(std::errc::bad_file_descriptor));
}

TEST(StdoutIsTerminal, APipeIsNoTerminal) {
    // The function runs while the pipe stands in for standard output, so the result does not
    // depend on where the tests are started.
    CapturePipe pipe;
    EXPECT_FALSE(test_support::with_stdout(pipe.fd(), stdout_is_terminal));
}

}  // namespace
}  // namespace runner::terminal
