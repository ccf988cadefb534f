// The text forms of the machine-readable reports.

#include "runner/reporters/escape.hpp"

#include <charconv>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace runner::reporters {
namespace {

using namespace std::chrono_literals;

// One row of a table test: `in` goes through the function under test and must come out as `out`,
// byte for byte. Both are std::string, not char pointers, so a row can hold a NUL byte when it is
// built with an explicit length.
struct TextCase {
    const char* what;
    std::string in;
    std::string out;
};

// Prints only the label, so a failed expectation names its row without dumping control bytes into
// the test log.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.what; }

const std::string kFffd = "\xEF\xBF\xBD";

TEST(JsonEscape, FollowsTheEscapeTable) {
    const TextCase cases[] = {
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"other control bytes in lower-case hex", std::string("\x00\x01\x0b\x1b\x1f", 5), "\\u0000\\u0001\\u000b\\u001b\\u001f"},
        {"delete", "\x7f", "\\u007f"},
        {"slash and printable ASCII unchanged", "/ ~{}", "/ ~{}"},
        {"UTF-8 and invalid bytes copied", "\xC3\xA9\xEF\xBF\xBE\xFF", "\xC3\xA9\xEF\xBF\xBE\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c;
}

// Bytes from 0x80 up are not tried one by one, because alone they are not valid UTF-8 and the
// parser would refuse the document. One two-byte character stands for them.
TEST(JsonEscape, EveryAsciiByteReadsBackThroughAJsonParser) {
    std::string all;
    for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
    const std::string doc = "\"" + json_escape(all + "\xC3\xA9") + "\"";
    EXPECT_EQ(nlohmann::json::parse(doc).get<std::string>(), all + "\xC3\xA9");
}

TEST(JsonSeconds, ShortestRoundTripDecimalWithoutExponent) {
    // The tick is a nanosecond, so 60'000'000'000'000 ticks are 60000 seconds. Near the maximum,
    // neighbouring doubles lie about two microseconds apart, so six decimals are enough to read
    // the same one back.
    const std::pair<Duration, const char*> cases[] = {
        {0s, "0"},
        {2s, "2"},
        {250ms, "0.25"},
        {100ms, "0.1"},
        {1ns, "0.000000001"},
        {1234567891ns, "1.234567891"},
        {Duration(60'000'000'000'000), "60000"},
        {Duration::max(), "9223372036.854776"},
    };
    for (const auto& [d, text] : cases) {
        const std::string got = json_seconds(d);
        EXPECT_EQ(got, text) << d.count();
        // Starts at a value no row expects, so a parse that fails and leaves it untouched cannot
        // pass for the zero row.
        double back = -1;
        std::from_chars(got.data(), got.data() + got.size(), back);
        EXPECT_EQ(back, std::chrono::duration<double>(d).count()) << got;
    }
}

TEST(XmlText, ForbiddenCharactersBecomeReplacementCharacters) {
    // The literal is split before "b" because a hex escape takes every hex digit that follows it.
    // U+FFFD and U+FFFC differ from the forbidden pair only in their third byte, and the truncated
    // sequence has no third byte to match, so all of them are kept.
    const TextCase cases[] = {
        {"NUL, ESC, vertical tab, form feed", std::string("\x00\x1b\x0b\x0c", 4), kFffd + kFffd + kFffd + kFffd},
        {"tab, line feed, carriage return kept", "\t\n\r", "\t\n\r"},
        {"U+FFFE and U+FFFF", "a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "a" + kFffd + "b" + kFffd},
        {"U+FFFD, U+FFFC, delete and C1 kept", "\xEF\xBF\xBD\xEF\xBF\xBC\x7f\xC2\x85",
         "\xEF\xBF\xBD\xEF\xBF\xBC\x7f\xC2\x85"},
        {"a truncated sequence at the end", "\xEF\xBF", "\xEF\xBF"},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_xml_forbidden(c.in), c.out) << c;
}

TEST(XmlAttribute, EscapesWhatBreaksAQuotedValueOrTheLine) {
    // The value stands between double quotes, so > and ' need no escape. An & is escaped even
    // where it already starts an entity, so the reader gets back the text &amp; and not a bare &.
    const TextCase cases[] = {
        {"entities", "a&b<c\"d>e'", "a&amp;b&lt;c&quot;d>e'"},
        {"line feed as a character reference", "two\nlines", "two&#xA;lines"},
        {"tab and carriage return as character references", "\t\r", "&#x9;&#xD;"},
        {"invalid UTF-8 decoded with replacement", "a\xFF", "a" + kFffd},
        {"coloured text", "\x1b[31mred", kFffd + "[31mred"},
        {"already an entity", "&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_attribute(c.in), c.out) << c;
}

TEST(CdataForm, SplitsWhatCannotStandInsideOneSection) {
    const TextCase cases[] = {
        {"empty", "", "<![CDATA[]]>"},
        {"plain", "a<b>&", "<![CDATA[a<b>&]]>"},
        {"line feed between", "a\nb", "<![CDATA[a]]>&#xA;<![CDATA[b]]>"},
        {"trailing line feed keeps an empty last section", "a\n", "<![CDATA[a]]>&#xA;<![CDATA[]]>"},
        {"leading line feed keeps an empty first section", "\nb", "<![CDATA[]]>&#xA;<![CDATA[b]]>"},
        {"two line feeds leave no empty section between", "a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
        {"only a line feed", "\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"carriage return between", "a\r\nb", "<![CDATA[a]]>&#xD;&#xA;<![CDATA[b]]>"},
        {"section end", "x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
        {"processing instruction start", "<?xml", "<![CDATA[<]]><![CDATA[?xml]]>"},
        {"section end right before a line feed", "]]>\n", "<![CDATA[]]]]><![CDATA[>]]>&#xA;<![CDATA[]]>"},
        {"a section start in the text", "<![CDATA[]]>", "<![CDATA[<![CDATA[]]]]><![CDATA[>]]>"},
        {"a section start in the text before a line feed", "<![CDATA[\n",
         "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]>"},
        {"forbidden characters", "\x1b[0m\xEF\xBF\xBF", "<![CDATA[" + kFffd + "[0m" + kFffd + "]]>"},
    };
    for (const auto& c : cases) EXPECT_EQ(cdata_form(c.in), c.out) << c;
}

}  // namespace
}  // namespace runner::reporters
