// The body finder over outputs a sound tool may print (each escaping JSON or
// XML allows, one inside the other) and over outputs that changed the body.

#include "tests/support/body_search.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using hook_contract::count_body;
using hook_contract::decode_xml_text;
using hook_contract::has_body;

struct Row {
    const char* name;
    std::string body;
    std::string output;
    std::size_t count;  // as count_body finds it
};

const std::string kSpecial = "say \"hi\" \\ <b> & ]]> done";
const std::string kWorld = "caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 e\xCC\x81";  // café 世界 😀 é

const Row kRows[] = {
    {"as it stands", "plain body", "plain body\n", 1},
    {"inside other text", "plain body", "before plain body after", 1},
    {"twice in plain text", "plain body", "plain body / plain body", 2},
    {"JSON escapes", kSpecial, R"({"a":"say \"hi\" \\ <b> & ]]> done"})", 1},
    {"JSON \\u escapes with a surrogate pair", kWorld,
     R"({"a":"caf\u00e9 \u4e16\u754c \ud83d\ude00 e\u0301"})", 1},
    {"JSON with an inner line feed", "first\nsecond", R"({"a":{"b":["x","first\nsecond"]}})", 1},
    {"JSON, one document per line", "second doc", "{\"a\":\"first doc\"}\n{\"a\":\"second doc\"}\n", 1},
    {"XML entities", kSpecial, "<m>say &quot;hi&quot; \\ &lt;b&gt; &amp; ]]&gt; done</m>", 1},
    {"XML character references", kWorld, "<m>caf&#233; &#x4E16;&#x754c; &#128512; e&#x301;</m>", 1},
    {"a line feed as a reference", "first\nsecond", "<m a=\"first&#10;second\"/>", 1},
    {"CDATA with ]]> split over two sections", kSpecial,
     "<m><![CDATA[say \"hi\" \\ <b> & ]]]]><![CDATA[> done]]></m>", 1},
    {"XML inside a JSON string", kSpecial,
     R"({"hookSpecificOutput":{"additionalContext":"<m>say &quot;hi&quot; \\ &lt;b&gt; &amp; ]]&gt; done</m>"}})", 1},
    {"CDATA inside a JSON string", kSpecial,
     R"({"c":"<m><![CDATA[say \"hi\" \\ <b> & ]]]]><![CDATA[> done]]></m>"})", 1},
    {"twice in one JSON string", "again", R"({"a":"again and again"})", 2},
    {"once raw and once decoded is once", "plain", R"({"a":"plain"})", 1},
    // Changed bodies, which must not be found.
    {"non-ASCII replaced by ?", kWorld, "<m>caf? ?? ? e?</m>", 0},
    {"UTF-8 read as Latin-1", kWorld, "caf\xC3\x83\xC2\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 e\xCC\x81", 0},
    {"combining mark dropped", kWorld, "caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 e", 0},
    {"escaped twice", kSpecial, "<m>say &amp;quot;hi&amp;quot; \\ &amp;lt;b&amp;gt; &amp;amp; ]]&amp;gt; done</m>", 0},
    {"]]> lost from a CDATA section", kSpecial, "<m><![CDATA[say \"hi\" \\ <b> & ]]><![CDATA[ done]]></m>", 0},
    {"cut at the line feed", "first\nsecond", R"({"a":"first"})", 0},
    {"line feed turned into a space", "first\nsecond", R"({"a":"first second"})", 0},
    {"a backslash lost", kSpecial, R"({"a":"say \"hi\"  <b> & ]]> done"})", 0},
    {"nothing printed", "plain body", "", 0},
};

TEST(BodySearch, FindsEverySoundEscapingAndNoChangedBody) {
    for (const Row& row : kRows) {
        EXPECT_EQ(count_body(row.output, row.body), row.count) << row.name;
        EXPECT_EQ(has_body(row.output, row.body), row.count > 0) << row.name;
    }
}

TEST(BodySearch, XmlDecodingLeavesWhatIsNoReferenceAsItIs) {
    EXPECT_EQ(decode_xml_text("a & b &unknown; &#; &#xZZ; &#0; &#xD800; &amp"),
              "a & b &unknown; &#; &#xZZ; &#0; &#xD800; &amp");
    EXPECT_EQ(decode_xml_text("<![CDATA[ never closed"), "<![CDATA[ never closed");
    EXPECT_EQ(decode_xml_text("<![CDATA[&lt;]]>&lt;"), "&lt;<");  // no entities inside a section
    EXPECT_EQ(decode_xml_text("&#x10FFFF;&#1114112;"), "\xF4\x8F\xBF\xBF&#1114112;");
}

TEST(BodySearch, AnEmptyBodyIsNeverFound) { EXPECT_EQ(count_body("anything", ""), 0u); }

}  // namespace
