/*
 * Runs capability strings through expand, without_delays and expand_for_terminal and compares the
 * resulting bytes. Most tests are tables of a capability, its parameters and the expected text,
 * handed to expect_expansions, which gives each row fresh static variables. Tests of values that
 * outlive an expansion pass one StaticVariables object to several calls instead. Malformed input
 * has its own table, which checks the error code and that a message is present. The delay tests
 * start from finished text, and the last test joins both steps to show that delays are dropped
 * after expansion.
 */
#include "runner/terminal/expand.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace runner::terminal {
namespace {

struct Case {
    std::string capability;
    std::vector<Parameter> parameters;
    std::string expected;
};

// Uses the overload without statics, so no row can see a variable set by an earlier one. The
// ASSERT guards the call to value() and returns from this helper at the first failed expansion,
// leaving the remaining rows unchecked; a wrong result is only noted and the loop goes on.
void expect_expansions(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto out = expand(c.capability, c.parameters);
        ASSERT_TRUE(out.ok()) << c.capability << ": " << out.error().message;
        EXPECT_EQ(out.value(), c.expected) << c.capability;
    }
}

// A pointer to an integer cannot become a Parameter, so the braces select the vector's
// iterator-pair constructor, which converts the integers one by one.
std::vector<Parameter> ints(std::initializer_list<std::int32_t> values) { return {values.begin(), values.end()}; }

TEST(Expand, ManualPageExamples) {
    // In the second row %i turns 5 and 10 into 6 and 11 before they are pushed. In the ADM-3a rows
    // a space is 32, so 3 + 32 = 35 prints '#' and 12 + 32 = 44 prints ','; %' ' and %{32} must
    // push the same value.
    expect_expansions({
        {"\x1b[3%p1%dm", ints({1}), "\x1b[31m"},
        {"\x1b[%i%p1%d;%p2%dH", ints({5, 10}), "\x1b[6;11H"},
        {"\x1b&a%p2%2dc%p1%2dY", ints({3, 12}), "\x1b&a12c 3Y"},            // HP2645
        {"\x14%p1%c%p2%c", ints({3, 12}), std::string("\x14\x03\x0c")},     // Microterm ACT-IV
        {"\x1b=%p1%' '%+%c%p2%' '%+%c", ints({3, 12}), "\x1b=#,"},          // LSI ADM-3a
        {"\x1b=%p1%{32}%+%c%p2%{32}%+%c", ints({3, 12}), "\x1b=#,"},
        {"%p1%{5}%-%d", ints({3}), "-2"},                                   // x-5 in postfix
        {"100%%", {}, "100%"},
        {"\x1b[H$<5/>", {}, "\x1b[H$<5/>"},                                 // padding is plain text
    });
}

TEST(Expand, Arithmetic) {
    // The value pushed first is the left operand: 2 then 40 under %- gives -38. Division truncates
    // towards zero, so -7 / 2 is -3 with remainder -1, and a zero divisor yields 0 for both
    // operators. Results wrap at 32 bits: 65536 * 65536 is 2^32, which leaves 0, and INT32_MIN /
    // -1 stays INT32_MIN. For %A and %O any nonzero value is true, negative ones included. A
    // character constant counts as an unsigned byte, so '\xff' is 255 and not -1.
    expect_expansions({
        {"%p1%p2%+%d", ints({40, 2}), "42"},
        {"%p1%p2%-%d", ints({2, 40}), "-38"},
        {"%p1%p2%*%d", ints({6, -7}), "-42"},
        {"%p1%p2%/%d", ints({-7, 2}), "-3"},
        {"%p1%p2%m%d", ints({-7, 2}), "-1"},
        {"%p1%p2%/%d", ints({7, 0}), "0"},
        {"%p1%p2%m%d", ints({7, 0}), "0"},
        {"%p1%p2%/%d", ints({INT32_MIN, -1}), "-2147483648"},
        {"%p1%p2%m%d", ints({INT32_MIN, -1}), "0"},
        {"%p1%p2%*%d", ints({65536, 65536}), "0"},
        {"%{2147483647}%{1}%+%d", {}, "-2147483648"},
        {"%p1%p2%&%d %p1%p2%|%d %p1%p2%^%d", ints({12, 10}), "8 14 6"},
        {"%p1%~%d %p2%~%d", ints({0, -1}), "-1 0"},
        {"%p1%!%d %p2%!%d", ints({0, 5}), "1 0"},
        {"%p1%p2%<%d%p1%p2%>%d%p1%p2%=%d", ints({1, 2}), "100"},
        {"%p1%p2%<%d%p1%p2%>%d%p1%p2%=%d", ints({2, 2}), "001"},
        {"%p1%p2%A%d%p1%p2%O%d", ints({3, 0}), "01"},
        {"%p1%p2%A%d%p1%p2%O%d", ints({3, -3}), "11"},
        {"%p1%p2%A%d%p1%p2%O%d", ints({0, 0}), "00"},
        {"%'A'%d %'\xff'%d %{0}%d %{123}%d", {}, "65 255 0 123"},
    });
}

TEST(Expand, PrintfConversions) {
    // The ':' keeps a leading '-' or '+' from being read as the subtraction or addition operator.
    // Octal and hexadecimal show the 32-bit pattern, so -42 is ffffffd6. A precision switches zero
    // padding off, which is why %06.3d pads with spaces, and precision 0 prints nothing for the
    // value 0 unless %#o asks for its leading zero. The "0x" counts towards the width: %#06x of 42
    // is 0x002a. A closing '|' makes padding on the right visible.
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        // format      42          -42            0
        {"%d",       {"42",       "-42",         "0"}},
        {"%5d",      {"   42",    "  -42",       "    0"}},
        {"%:-5d|",   {"42   |",   "-42  |",      "0    |"}},
        {"%05d",     {"00042",    "-0042",       "00000"}},
        {"%:-05d|",  {"42   |",   "-42  |",      "0    |"}},
        {"%:+d",     {"+42",      "-42",         "+0"}},
        {"% d",      {" 42",      "-42",         " 0"}},
        {"%:+ d",    {"+42",      "-42",         "+0"}},
        {"%.3d",     {"042",      "-042",        "000"}},
        {"%.0d",     {"42",       "-42",         ""}},
        {"%6.3d",    {"   042",   "  -042",      "   000"}},
        {"%06.3d",   {"   042",   "  -042",      "   000"}},
        {"%o",       {"52",       "37777777726", "0"}},
        {"%#o",      {"052",      "037777777726", "0"}},
        {"%#.0o",    {"052",      "037777777726", "0"}},
        {"%x",       {"2a",       "ffffffd6",    "0"}},
        {"%X",       {"2A",       "FFFFFFD6",    "0"}},
        {"%#x",      {"0x2a",     "0xffffffd6",  "0"}},
        {"%#X",      {"0X2A",     "0XFFFFFFD6",  "0"}},
        {"%#6x",     {"  0x2a",   "0xffffffd6",  "     0"}},
        {"%#06x",    {"0x002a",   "0xffffffd6",  "000000"}},
        {"%:-#8.3x|", {"0x02a   |", "0xffffffd6|", "000     |"}},
        {"%:+x",     {"2a",       "ffffffd6",    "0"}},     // sign flags only affect %d
    };
    for (const auto& [format, expected] : table) {
        // The order must match the columns of the table, since expected[i] is looked up by the
        // same index.
        const std::int32_t values[] = {42, -42, 0};
        for (std::size_t i = 0; i < 3; ++i) {
            // The prefix pushes the value that the conversion then pops; without it each format
            // would underflow the stack.
            auto out = expand("%p1" + format, ints({values[i]}));
            ASSERT_TRUE(out.ok()) << format << ": " << out.error().message;
            EXPECT_EQ(out.value(), expected[i]) << format << " of " << values[i];
        }
    }
}

TEST(Expand, CharactersAndStrings) {
    const std::vector<Parameter> hello = {std::string("hello"), std::int32_t{65}};
    // %c keeps only the low byte: 321 is 256 + 65 and prints 'A', and -1 prints 0xff. A zero
    // parameter must produce a real NUL byte, so that expectation is built with a length, as a
    // plain literal would end at once. Variables hold strings as well as integers: "xyz" is stored
    // in a, printed, then fetched again for its length, 3.
    expect_expansions({
        {"%p1%s|%p1%8s|%p1%:-8s|%p1%.2s|%p1%5.2s", hello, "hello|   hello|hello   |he|   he"},
        {"%p1%l%d", hello, "5"},
        {"%p2%c%p2%3c%p2%:-3c|", hello, "A  AA  |"},
        {"%p1%c", ints({0}), std::string(1, '\0')},
        {"%p1%c%p2%c", ints({321, -1}), "A\xff"},
        {"%p1%Pa%ga%s%ga%l%d", {std::string("xyz")}, "xyz3"},
        {"[%p1%s]", {std::string()}, "[]"},
    });
}

TEST(Expand, ParametersAndIncrement) {
    // %i changes the parameters themselves, so only pushes after it see the new value: with 0, the
    // first %p1 prints 0 and the one after %i prints 1. Using it twice adds 2.
    expect_expansions({
        {"%p9%d%p3%d", ints({1, 2}), "00"},                                   // missing parameters are 0
        {"%p1%d%p2%d%p9%d", ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "129"},   // at most nine
        {"%i%p1%d;%p2%d;%p3%d", ints({1, 2, 3}), "2;3;3"},                  // only the first two
        {"%p1%d%i%p1%d", ints({0}), "01"},                                   // from where it stands
        {"%i%p1%s;%p2%d", {std::string("a"), std::int32_t{7}}, "a;8"},        // strings stay as they are
        {"%i%i%p1%d", ints({1}), "3"},
    });
}

TEST(Expand, Variables) {
    // %- subtracts the top of the stack from the value below it: a is 10 and b is 3, and pushing b
    // then a gives 3 - 10 = -7.
    expect_expansions({
        {"%p1%Pa%ga%ga%+%d", ints({4}), "8"},
        {"%ga%d%gz%d%gA%d", {}, "000"},                                      // variables start at 0
        {"%p1%Pa%p2%Pb%gb%ga%-%d", ints({10, 3}), "-7"},
        {"%p1%PA%p2%Pa%gA%d%ga%d", ints({1, 2}), "12"},                      // A and a are distinct
    });
}

TEST(Expand, StaticVariablesOutliveTheExpansionDynamicOnesDoNot) {
    StaticVariables statics;
    const std::vector<Parameter> seven = ints({7});
    // Stores 7 in static Z and in dynamic z. Only the first may survive into the next call, which
    // is given the same statics.
    ASSERT_TRUE(expand("%p1%PZ%p1%Pz", seven, statics).ok());
    auto later = expand("%gZ%d,%gz%d", {}, statics);
    ASSERT_TRUE(later.ok()) << later.error().message;
    EXPECT_EQ(later.value(), "7,0");
    // The overload without statics starts from zeros, so the 7 kept in the caller's set must not
    // show here.
    auto fresh = expand("%gZ%d", {});
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.value(), "0");
}

TEST(Expand, Conditionals) {
    // An else-if chain has a single %; at its end. For 2, the first test fails and the scan
    // resumes after the first %e; the second test holds, "two" is copied, and the next %e skips to
    // %;, after which "!" is copied in every case.
    const std::string chain = "%?%p1%{1}%=%tone%e%p1%{2}%=%ttwo%e%p1%{3}%=%tthree%eother%;!";
    // Skipping has to count nested %? and %; pairs. With a first parameter of 0, the scan must
    // pass the inner %e before B and stop at the outer one before '<'.
    const std::string nested = "%?%p1%t[%?%p2%tA%eB%;]%e<%?%p2%tC%eD%;>%;";
    // In the setaf rows a colour below 8 prints 3 and the colour, so 2 gives "32"; from 8 on it
    // prints 9 and the colour less 8, so 10 gives "92". In the last row the stray %e has no %;
    // after it, so the skip runs to the end and drops the 'c'.
    expect_expansions({
        {"%?%p1%tyes%eno%;", ints({1}), "yes"},
        {"%?%p1%tyes%eno%;", ints({0}), "no"},
        {"%?%p1%tyes%;.", ints({0}), "."},
        {"%?%p1%tyes", ints({0}), ""},                                        // %; may be missing at the end
        {chain, ints({1}), "one!"},
        {chain, ints({2}), "two!"},
        {chain, ints({3}), "three!"},
        {chain, ints({4}), "other!"},
        {nested, ints({1, 1}), "[A]"},
        {nested, ints({1, 0}), "[B]"},
        {nested, ints({0, 1}), "<C>"},
        {nested, ints({0, 0}), "<D>"},
        {"%?%p1%t%'%'%c%e%'e'%c%;", ints({1}), "%"},                        // constants that look like escapes
        {"%?%p1%t%'%'%c%e%'e'%c%;", ints({0}), "e"},
        {"%?%p1%t%';'%c%;|", ints({0}), "|"},
        {"%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;", ints({2}), "32"},             // the usual setaf shape
        {"%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;", ints({10}), "92"},
        {"%?%p1%p2%A%tboth%;%?%p1%p2%O%t-either%;", ints({1, 0}), "-either"},
        {"a%;b%ec", {}, "ab"},                                               // stray %; is nothing, stray %e skips to %;
    });
}

TEST(Expand, Errors) {
    struct ErrorCase {
        std::string capability;
        std::vector<Parameter> parameters;
    };
    // Rows fall into strings that stop in the middle of an escape, unknown escapes or names, pops
    // from an empty stack, constants that are not plain digits or do not fit, widths and
    // precisions that are too large, and values of the wrong type. The expansion must report an
    // error and not return the text gathered so far.
    const std::vector<ErrorCase> cases = {
        {"abc%", {}},
        {"%p", {}},
        {"%p0", {}},
        {"%pa", {}},
        {"%d", {}},                              // stack underflow
        {"%p1%+", ints({1})},
        {"%!", {}},
        {"%t", {}},
        {"%Pa", {}},
        {"%l", {}},
        {"%P1", ints({1})},
        {"%g!", {}},
        {"%{", {}},
        {"%{12", {}},
        {"%{}", {}},
        {"%{-1}", {}},
        {"%{x}", {}},
        {"%{99999999999}%d", {}},
        {"%'", {}},
        {"%'a", {}},
        {"%'ab'", {}},
        {"%z", {}},
        {"%\x01", {}},
        {"%5", ints({1})},
        {"%5.d", ints({1})},
        {"%5q", ints({1})},
        {"%:-5", ints({1})},
        {"%:", ints({1})},
        {"%p1%99999d", ints({1})},
        {"%p1%.99999d", ints({1})},
        {"%p1%d", {std::string("s")}},
        {"%p1%c", {std::string("s")}},
        {"%p1%s", ints({1})},
        {"%p1%l", ints({1})},
        {"%p1%p2%+%d", {std::int32_t{1}, std::string("s")}},
        {"%?%p1%t%;", {std::string("s")}},
        {"%?%{0}%t%z%;", {}},                    // errors count in branches not taken too
    };
    for (const auto& c : cases) {
        auto out = expand(c.capability, c.parameters);
        // value() is read only when the call succeeded, since a failed result holds an error
        // instead.
        EXPECT_FALSE(out.ok()) << c.capability << " gave " << (out.ok() ? out.value() : "");
        if (!out.ok()) {
            EXPECT_EQ(out.error().code, std::make_error_code(std::errc::illegal_byte_sequence)) << c.capability;
            EXPECT_FALSE(out.error().message.empty());
        }
    }
}

TEST(WithoutDelays, DropsDelaysAndKeepsEverythingElse) {
    // In "a$<$<5>>b" the first "$<" is not followed by a number and stays text, "$<5>" is dropped,
    // and the last '>' stays, giving "a$<>b". In "a$$<5>b" the first '$' takes the second along,
    // so no "$<" is left to start a delay. A malformed delay does not stop later ones from being
    // dropped. The row with NUL bytes gives explicit lengths, because a string built from the bare
    // literal would end at the first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[m\x0f$<2>", "\x1b[m\x0f"},                  // vt100's sgr0
        {"\x1b[H$<5>\x1b[J$<50>", "\x1b[H\x1b[J"},
        {"a$<3.5>b$<.5>c$<5.>d", "abcd"},                   // decimal points
        {"a$<2*>b$<100/>c$<1*/>d$<5/*>e$<0>f", "abcdef"},    // proportional, mandatory, both, zero
        {"a$<12345678901234567890>b", "ab"},
        {"a$<5>>b", "a>b"},                                 // the first '>' closes it
        {"a$<$<5>>b", "a$<>b"},                             // "$<$" starts no delay
        {"a$$<5>b", "a$$<5>b"},                             // '$' takes the next byte along
        {"\x1b$$<200/>\x1b$P", "\x1b$$<200/>\x1b$P"},       // pt100's flash, byte for byte as tput sends it
        {"a$", "a$"},
        {"a$<", "a$<"},
        {"a$<5", "a$<5"},
        // Malformed delays are text. tput differs on some ("$<.>" is dropped,
        // "$<5x" of "$<5x>" is swallowed); the descriptions ncurses ships have none.
        {"a$<>b", "a$<>b"},                                 // no number
        {"a$<.>b", "a$<.>b"},
        {"a$<-1>b", "a$<-1>b"},
        {"a$<5x>b", "a$<5x>b"},                             // stray text inside
        {"a$<1.2.3>b", "a$<1.2.3>b"},
        {"a$<5*x>b$<2>c", "a$<5*x>bc"},
        {std::string("\0$<2>\0", 6), std::string("\0\0", 2)},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(without_delays(text), expected) << text;
}

TEST(ExpandForTerminal, DropsDelaysAfterExpanding) {
    StaticVariables statics;
    auto out = expand_for_terminal("\x1b[3%p1%dm$<2>", ints({1}), statics);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value(), "\x1b[31m");
    // A delay made by the expansion is a delay too.
    const std::vector<Parameter> text = {std::string("a$<5>b")};
    // %{60}%c prints '<', so the expansion is "a$<5>b$<5>". Both delays exist only in that result,
    // one from the parameter and one put together from pieces; dropping delays before expanding
    // would miss them.
    out = expand_for_terminal("%p1%s$%{60}%c5>", text, statics);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out.value(), "ab");
    // An expansion error must come through unchanged into failure, even though the capability also
    // ends in a valid delay.
    EXPECT_FALSE(expand_for_terminal("%p1%z$<2>", ints({1}), statics).ok());
}

}  // namespace
}  // namespace runner::terminal
