// The body finder over outputs a sound tool may print (each layout and
// escaping JSON and XML allow), over outputs an agent host cannot read, and
// over outputs that changed, cut or leaked a body.

#include "tests/support/body_search.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/capture.hpp"

namespace {

using vell_testing::count_body;
using vell_testing::decode_xml_text;
using vell_testing::has_body;
using vell_testing::read_output;
using vell_testing::shown_part;

// hook-check's answer with `xml` as its additionalContext: compact, as the
// stand-in prints it, or with another layout of the same document.
enum class Layout { compact, pretty_ascii, spaced };
// The JSON library does the JSON escaping, so a caller passes the XML as a host should see it
// after decoding and minds only XML's own escapes. dump() throws on a string that is not valid
// UTF-8, so the rows that need a stray byte splice or append it to text that is already serialised
// instead of passing it through here.
std::string hook_json(const std::string& xml, Layout layout = Layout::compact) {
    // In an initializer list, pairs whose first item is a string become an object's members, so
    // the outer braces make an object with one member and the inner ones an object with two. The
    // ordered type keeps hookEventName ahead of additionalContext in the printed text.
    const nlohmann::ordered_json doc = {
        {"hookSpecificOutput", {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", xml}}}};
    // Each layout serialises the same document, so a body found in one and lost in another points
    // at the reading of JSON, not at the XML inside it.
    switch (layout) {
        case Layout::compact: return doc.dump() + "\n";
        case Layout::pretty_ascii: return doc.dump(4, ' ', true);  // every non-ASCII character as \u escapes
        // One tab per level, with CR, LF, tab and space around the document. JSON allows these
        // four as white space, so the output must still count as exactly one document.
        case Layout::spaced: return "\r\n\t " + doc.dump(1, '\t') + " \r\n\n";
    }
    // Not reached for the three enumerators, which all return above; it gives the function a value
    // on the path after the switch.
    return {};
}

std::string messages(const std::string& inner) { return "<vell_messages>\n" + inner + "\n</vell_messages>"; }
std::string message(const std::string& text) { return "<message from=\"friend\">" + text + "</message>"; }

// Holds what each layer has to escape: the double quotes and the backslash for JSON, '<' and '&'
// for XML, and "]]>", which may not stand in XML text and also cuts a CDATA section short.
const std::string kSpecial = "say \"hi\" 'there' \\ <b> & ]]> done";
// Covers characters of two, three and four UTF-8 bytes. The last visible letter is a plain e
// followed by the combining accent U+0301, two characters, so a tool that composes or drops the
// accent yields another body even where it looks alike.
const std::string kWorld = "caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 e\xCC\x81";  // café 世界 😀 é
// kSpecial with XML's escapes only. The backslash stays single because XML gives it no meaning;
// hook_json() doubles it for JSON afterwards.
const std::string kSpecialAsEntities = "say &quot;hi&quot; &apos;there&apos; \\ &lt;b&gt; &amp; ]]&gt; done";

// A row whose output can be read without a problem. Rows with a count of 0 belong here too: the
// document is well formed, but the body in it was changed, split or put outside the element.
struct Sound {
    const char* name;
    // The body as the sender wrote it, with no escaping of any kind. Where it holds control
    // characters, the literal is split after the hex escape, since a following letter such as b
    // would otherwise be read as one more hex digit.
    std::string body;
    std::string output;
    std::size_t count;  // as count_body finds it
};

// The constants the rows use must stay defined above this table, as objects of one source file are
// initialised in order of definition. A count adds up over texts and string values: "deep" is
// found once in each of two JSON members, hence 2. An element nested in itself still gives 1, so
// its texts must not be collected twice. After a hit the search goes on behind it: "aaaa" holds
// "aa" at characters 0 and 2, hence 2, while "aaa" leaves a single a over and gives 1.
const Sound kSound[] = {
    {"the stand-in's layout", kSpecial, hook_json(messages(message(kSpecialAsEntities))), 1},
    {"pretty JSON with every non-ASCII character escaped", kWorld, hook_json(messages(message(kWorld)), Layout::pretty_ascii), 1},
    {"white space and CR LF around a tab-indented document", kWorld, hook_json(messages(message(kWorld)), Layout::spaced), 1},
    {"CDATA with ]]> split over two sections", kSpecial,
     hook_json(messages(message("<![CDATA[say \"hi\" 'there' \\ <b> & ]]]]><![CDATA[> done]]>"))), 1},
    {"]]> split by a comment", "a ]]> b", hook_json(messages(message("a ]]<!-- split -->> b"))), 1},
    {"character references with many digits and leading zeros", kWorld,
     hook_json(messages(message("caf&#0000000233; &#x00004E16;&#x754c; &#128512; e&#x0000000000301;"))), 1},
    {"&apos; and &quot; decoded", "it's \"so\"", hook_json(messages(message("it&apos;s &quot;so&quot;"))), 1},
    {"comments and a processing instruction between and inside messages", "one two",
     hook_json("<vell_messages><!-- 1 message --><?host hint?>\n" + message("one<!-- - -->&#32;two") +
               "<!---->\n</vell_messages>"), 1},
    {"CR LF line ends in the element, kept as they stand", "first\r\nsecond",
     hook_json("<vell_messages>\r\n" + message("first\r\nsecond") + "\r\n</vell_messages>"), 1},
    {"a raw CR, as it stands", "first\rsecond", hook_json(messages(message("first\rsecond"))), 1},
    {"a raw CR at a body's start, in CDATA", "\raa", hook_json(messages(message("<![CDATA[\raa]]>"))), 1},
    {"a carriage return kept by a reference", "first\r\nsecond", hook_json(messages(message("first&#13;\nsecond"))), 1},
    {"bodies in attributes as character references, in either quote", "first\nsecond \"x\" 'y'",
     hook_json("<vell_messages><m text='first&#10;second \"x\" &#39;y&#39;'/><m text=\"first&#xA;second &#34;x&#34; 'y'\"/></vell_messages>"), 2},
    {"a raw tab and line feed in an attribute, as they stand", "a\tb\nc",
     hook_json("<vell_messages><m text=\"a\tb\nc\"/></vell_messages>"), 1},
    {"a control character raw in a sender attribute", "\x16",
     hook_json("<vell_messages><message from=\"\x16\">hi</message></vell_messages>"), 1},
    {"the same sender twice, a start tag's attributes not apart", "x",
     hook_json("<vell_messages><m a=\"x\"a='y'/></vell_messages>"), 1},
    {"newest first, with other messages and their senders", "older",
     hook_json("<vell_messages count=\"2\">" + message("newer") + message("older") + "</vell_messages>"), 1},
    {"text around the element in its string", "inside",
     hook_json("You have mail.\n" + messages(message("inside")) + "\nReply with vell."), 1},
    {"the element inside another and in another member", "deep",
     R"({"hookSpecificOutput":{"additionalContext":"<ctx><vell_messages><a><b>deep</b></a></vell_messages></ctx>"},)"
     R"("systemMessage":"<vell_messages><m>deep</m></vell_messages>"})", 2},
    {"the element inside itself, counted once", "x",
     hook_json("<vell_messages><vell_messages><m>x</m></vell_messages></vell_messages>"), 1},
    {"an empty element and one written as a start and end tag", "x",
     hook_json("<vell_messages/><vell_messages ><m>x</m></vell_messages >"), 1},
    {"names with non-ASCII letters, dots and dashes", "named",
     hook_json("<vell_messages><na\xC3\xAFve.m-1 \xC3\xA9t\xC3\xA9=\"1\">named</na\xC3\xAFve.m-1></vell_messages>"), 1},
    {"control characters as references (XML 1.1)", std::string("a\x01" "b\x1F" "c\x7F", 6),
     hook_json(messages(message("a&#1;b&#x1f;c&#127;"))), 1},
    {"control characters raw inside CDATA", std::string("a\x01" "b\x0B" "c", 5),
     hook_json(messages(message(std::string("<![CDATA[a\x01" "b\x0B" "c]]>", 17)))), 1},
    {"control characters raw in text, escaped by entities around them", "bell \x07 escape \x1B <x>",
     hook_json(messages(message("bell \x07 escape \x1B &lt;x&gt;"))), 1},
    {"U+FFFE and U+FFFF as references, raw in CDATA and raw in text", "a\xEF\xBF\xBE\xEF\xBF\xBF",
     hook_json(messages(message("a&#xFFFE;&#65535;") + message("<![CDATA[a\xEF\xBF\xBE\xEF\xBF\xBF]]>") +
                        message("a\xEF\xBF\xBE\xEF\xBF\xBF"))), 3},
    {"a body that is the element's own start tag, in CDATA", "<vell_messages>",
     hook_json(messages(message("<![CDATA[<vell_messages>]]>"))), 1},
    {"the element's tags mentioned in a comment and a processing instruction", "once",
     hook_json(messages("<!-- <vell_messages> -- </vell_messages> -->" + message("once") +
                        "<?note <vell_messages>once</vell_messages>?><?xml x?>")), 1},
    {"tags mentioned around the element in the string hide nothing and start nothing", "once",
     hook_json("<![CDATA[<vell_messages>once</vell_messages>]]> <!-- <vell_messages>once --> " +
               messages(message("once")) + " <?x <vell_messages>once?> <vell_messages_old>once</vell_messages_old>"),
     1},
    {"a comment never closed before the element hides nothing", "x",
     hook_json("<!-- a note " + messages(message("x"))), 1},
    {"twice in one text", "again", hook_json(messages(message("again and again"))), 2},
    {"occurrences do not overlap", "aa", hook_json(messages(message("aaa"))), 1},
    {"and four in a row is two", "aa", hook_json(messages(message("aaaa"))), 2},
    // Not sound, or not this body; none of them is a problem of the output.
    {"a body split over two messages", "first second", hook_json(messages(message("first ") + message("second"))), 0},
    {"a body cut", "first\nsecond", hook_json(messages(message("first"))), 0},
    {"non-ASCII replaced by ?", kWorld, hook_json(messages(message("caf? ?? ? e?"))), 0},
    {"combining mark dropped", kWorld, hook_json(messages(message("caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 e"))), 0},
    {"escaped twice", kSpecial, hook_json(messages(message("say &amp;quot;hi&amp;quot; &amp;apos;there&amp;apos; \\ &amp;lt;b&amp;gt; &amp;amp; ]]&amp;gt; done"))), 0},
    {"]]> lost from a CDATA section", kSpecial,
     hook_json(messages(message("<![CDATA[say \"hi\" 'there' \\ <b> & ]]><![CDATA[ done]]>"))), 0},
    {"a CR that came out as LF", "first\rsecond", hook_json(messages(message("first\nsecond"))), 0},
    {"CR LF that came out as LF", "first\r\nsecond", hook_json(messages(message("first\nsecond"))), 0},
    {"a control character dropped", "a\x07" "b", hook_json(messages(message("ab"))), 0},
    {"a control character replaced", "a\x07" "b", hook_json(messages(message("a\xEF\xBF\xBD" "b"))), 0},
    {"a tab in an attribute that came out as a space", "a\tb", hook_json("<vell_messages><m t=\"a b\"/></vell_messages>"), 0},
    {"only in an element whose name only begins with vell_messages", "x",
     hook_json("<vell_messages_old>" + message("x") + "</vell_messages_old>" + messages("")), 0},
    {"only outside the element", "outside", hook_json("outside " + messages(message("in"))), 0},
    {"only in markup", "from", hook_json(messages(message("x"))), 0},
};

// The empty problem is checked along with the count so that a 0 means the body is missing from
// texts that were read, not that the output could not be read at all. EXPECT_ macros let the loop
// go on, so one run lists each failing row by name.
TEST(BodySearch, FindsEverySoundLayoutAndEscapingAndNoChangedBody) {
    for (const Sound& row : kSound) {
        const auto reading = read_output(row.output);
        EXPECT_EQ(reading.problem, "") << row.name;
        EXPECT_EQ(count_body(row.output, row.body), row.count) << row.name;
        EXPECT_EQ(has_body(row.output, row.body), row.count > 0) << row.name;
    }
}

TEST(BodySearch, NothingPrintedIsNoMessagesNotAProblem) {
    // The last string is U+2028, the line separator, which JSON does not count as white space. It
    // must be trimmed all the same, or the output would be reported as a malformed document.
    for (const std::string output : {"", "\n", " \r\n\t", "\xE2\x80\xA8"}) {
        const auto reading = read_output(output);
        EXPECT_TRUE(reading.empty);
        EXPECT_EQ(reading.problem, "");
        EXPECT_FALSE(has_body(output, "anything"));
    }
    // An element without any message is still something printed: `empty` speaks of the whole
    // output, not of how many messages it holds.
    EXPECT_FALSE(read_output(hook_json(messages(""))).empty);
}

// Outputs of a faulty tool that an agent host cannot read: every body in
// them is lost, and the problem says why.
struct Unreadable {
    const char* name;
    // In several rows, such as the one with the raw '&', the body stands in the output character
    // for character. A search of the raw bytes would find it there, so these rows show that the
    // lookup goes through the host's reading.
    std::string body;
    std::string output;
    std::string problem;  // a part of the problem read_output reports
};

const Unreadable kUnreadable[] = {
    {"a body pasted into the JSON unescaped", kSpecial,
     "{\"hookSpecificOutput\":{\"additionalContext\":\"" + messages(message(kSpecial)) + "\"}}\n",
     "the output is not one JSON document, so an agent host can read none of it: parse error at line 2, column 0"},
    {"a body with a line feed pasted into the JSON unescaped", "first\nsecond",
     "{\"hookSpecificOutput\":{\"additionalContext\":\"<vell_messages><m>first\nsecond</m></vell_messages>\"}}",
     "control character U+000A (LF) must be escaped"},
    {"a body holding ]]> left whole inside CDATA", kSpecial,
     hook_json(messages(message("<![CDATA[" + kSpecial + "]]>"))),
     "\"]]>\" in text, which only ends a CDATA section (write ]]&gt;), at line 2, column 66 of the string, before "
     "\"]]></message>\\n</vell_mes\""},
    {"a raw < in a body", "less < more", hook_json(messages(message("less < more"))),
     "no element name after '<' (a '<' in text must be written &lt;)"},
    {"a raw & in a body", "this & that", hook_json(messages(message("this & that"))), "a bare '&' in text (write &amp;)"},
    {"a body that closes its message", "x</message>y", hook_json(messages(message("x</message>y"))),
     "the end tag </message> where </vell_messages> belongs"},
    {"a character reference to a surrogate", "a\xED\xBF\xBF", hook_json(messages(message("a&#xDFFF;"))),
     "the character reference &#xDFFF; to U+DFFF, which is no character a text can hold (a surrogate)"},
    {"a character reference to 0", "a", hook_json(messages(message("a&#0;"))), "&#0; to U+0000"},
    {"a character reference beyond U+10FFFF", "a", hook_json(messages(message("a&#x110000;"))), "beyond U+10FFFF"},
    {"a character reference with an upper-case X", "a", hook_json(messages(message("&#X41;"))),
     "a character reference in text that is not"},
    {"an entity XML does not predefine", "a\xC2\xA0" "b", hook_json(messages(message("a&nbsp;b"))),
     "the entity &nbsp;, which is not declared"},
    {"an entity without its ;", "a & b", hook_json(messages(message("a &amp b"))), "&amp without its ';'"},
    {"U+0000 raw in text", std::string("a\0b", 3), hook_json(messages(message(std::string("a\0b", 3)))),
     "the character U+0000, which no text can hold, at line 2, column 25"},
    {"U+0000 raw in an attribute", "x", hook_json(std::string("<vell_messages><m t=\"\0\">x</m></vell_messages>", 40)),
     "the character U+0000"},
    {"U+0000 raw in CDATA", "x", hook_json(messages(message(std::string("x<![CDATA[\0]]>", 15)))), "U+0000"},
    {"a byte that is not UTF-8 before the messages", "x",
     "{\"note\":\"\xFF\xFE\"," + hook_json(messages(message("x"))).substr(1),
     "the output is not UTF-8, so an agent host can read none of it: the byte 0xFF at offset 9 is no part of a "
     "character"},
    {"a character cut short at the end", "x", hook_json(messages(message("x"))) + "\xE2\x82",
     "the byte 0xE2 at offset"},
    {"a ]]> ending a CDATA section early", "a]]>b", hook_json(messages(message("<![CDATA[a]]>b]]>"))),
     "\"]]>\" in text, which only ends a CDATA section"},
    {"a < in an attribute", "a<b", hook_json("<vell_messages><m t=\"a<b\"/></vell_messages>"),
     "a raw '<' in the value of the attribute t (write &lt;)"},
    {"an attribute without quotes", "x", hook_json("<vell_messages><m t=x/></vell_messages>"),
     "no quote opening the value of the attribute t"},
    {"an attribute without its value", "x", hook_json("<vell_messages><m t/>x</vell_messages>"),
     "no '=' after the attribute name t"},
    {"a start tag never closed", "x", hook_json("<vell_messages><m t=\"x\""),
     "the text ends inside the start tag <m"},
    {"a comment never closed", "x", hook_json(messages(message("x<!-- a"))), "a comment that is never closed"},
    {"a CDATA section never closed", "x", hook_json(messages(message("<![CDATA[x"))),
     "a CDATA section that is never closed"},
    {"a DOCTYPE inside the element", "x", hook_json(messages("<!DOCTYPE m>" + message("x"))),
     "markup that is neither a comment nor a CDATA section"},
    {"a processing instruction never closed", "x", hook_json(messages(message("x") + "<?x")),
     "a processing instruction that is never closed"},
    {"the element never closed", "x", hook_json("<vell_messages>" + message("x")),
     "the text ends inside <vell_messages>, which is never closed"},
    {"an element inside never closed", "x", hook_json("<vell_messages><m>x</vell_messages>"),
     "the end tag </vell_messages> where </m> belongs"},
    {"a malformed second element fails the first's bodies too", "x",
     hook_json(messages(message("x")) + messages(message("<"))), "is not well formed"},
    {"one JSON document per line", "second", "{\"a\":\"<vell_messages>first</vell_messages>\"}\n"
                                             "{\"a\":\"<vell_messages>second</vell_messages>\"}\n",
     "not one JSON document"},
    {"a note printed before the document", "x", "2 messages\n" + hook_json(messages(message("x"))),
     "not one JSON document"},
    {"the messages as plain text", "plain body", "plain body\n", "not one JSON document"},
    {"the element as raw XML, not in JSON", "x", messages(message("x")), "not one JSON document"},
    {"an unpaired surrogate escape in JSON", "x", R"({"a":"<vell_messages>\udfff x</vell_messages>"})",
     "not one JSON document"},
    {"no vell_messages element", "x", hook_json("<messages>" + message("x") + "</messages>"),
     "no string of the output's JSON holds a vell_messages element"},
    {"vell_messages only as a word", "x", hook_json("vell_messages: x"), "no string of the output's JSON holds"},
};

// One bad element voids the whole output: `texts` must be empty even where an earlier element was
// well formed, so that no check passes on a body the host would not have received.
TEST(BodySearch, AnOutputAHostCannotReadHandsOverNothingAndSaysWhy) {
    for (const Unreadable& row : kUnreadable) {
        const auto reading = read_output(row.output);
        // Only a part is compared, as the full problem also carries the JSON pointer, the position
        // and an excerpt; AProblemSaysWhereInWhichString checks the complete wording.
        EXPECT_NE(reading.problem.find(row.problem), std::string::npos) << row.name << "\n  problem: " << reading.problem;
        EXPECT_TRUE(reading.texts.empty()) << row.name;
        EXPECT_FALSE(has_body(row.output, row.body)) << row.name;
    }
}

TEST(BodySearch, AProblemSaysWhereInWhichString) {
    const auto reading = read_output(R"({"a":["ok",{"b/c~d":"<vell_messages>\n<m>&bad;</m></vell_messages>"}]})");
    // In a JSON pointer "/" inside a key is written ~1 and "~" is written ~0, so the key b/c~d
    // becomes b~1c~0d; the 1 before it is the index in the array, after "ok" at 0. The excerpt at
    // the end is 24 characters long, and a line feed in it counts as one but is shown as \n, as
    // the second check shows.
    EXPECT_EQ(reading.problem,
              "the vell_messages element in the JSON string at \"/a/1/b~1c~0d\" is not well formed: a reference to "
              "the entity &bad;, which is not declared (only &lt; &gt; &amp; &quot; &apos; are), at line 2, column 4 "
              "of the string, before \"&bad;</m></vell_messages\"");
    // The same wording for a string two objects deep, where the pointer is made of the member
    // names alone.
    EXPECT_EQ(read_output(hook_json(messages(message("this & that")))).problem,
              "the vell_messages element in the JSON string at \"/hookSpecificOutput/additionalContext\" is not well "
              "formed: a bare '&' in text (write &amp;), at line 2, column 29 of the string, before "
              "\"& that</message>\\n</vell_\"");
}

// What the cases call prints its reason with the failure.
std::string printed_by(const std::function<void()>& run) {
    // Shared ownership lets the installed capture and this function hold the same buffer, so its
    // contents can still be read after the capture has been taken out again.
    const auto buffer = std::make_shared<runner::CaptureBuffer>();
    // set_output_capture() hands back what was installed before. It has to be kept, since a case
    // may itself run under a capture that collects its output.
    const auto previous = runner::set_output_capture(buffer);
    run();
    // Put back before returning, so that what the test prints from here on, its failure messages
    // included, does not end up in this buffer.
    runner::set_output_capture(previous);
    return buffer->contents();
}

TEST(BodySearch, AColumnCountsCharactersNotBytes) {
    // The two tags fill columns 1 to 18, the three characters 19 to 21 and the space 22, which
    // puts the '&' at 23. Those three characters take 2, 3 and 4 bytes, so a count of bytes would
    // say 29.
    const auto reading = read_output(hook_json("<vell_messages><m>\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80 & x</m></vell_messages>"));
    EXPECT_NE(reading.problem.find("a bare '&' in text (write &amp;), at line 1, column 23 of the string"),
              std::string::npos)
        << reading.problem;
}

// The first look for a body, before the element's shape is judged.
TEST(BodySearch, StringsHoldABodyAnywhereInTheJsonAsItStandsOrEscaped) {
    // No element at all is needed here, which is what sets strings_hold apart from hands_over: it
    // tells a body that was printed in the wrong place from one that was not printed.
    EXPECT_TRUE(vell_testing::strings_hold(hook_json("plain mail: a & b"), "a & b"));
    // The element has the wrong name and the body is escaped, so this is found only through
    // decode_xml_text.
    EXPECT_TRUE(vell_testing::strings_hold(hook_json("<messages><m>a &amp; b</m></messages>"), "a & b"));
    EXPECT_TRUE(vell_testing::strings_hold(hook_json(messages(message("a &amp; b"))), "a & b"));
    // String values are reached through arrays and objects at some depth, past values that are not
    // strings.
    EXPECT_TRUE(vell_testing::strings_hold(R"({"a":[1,{"b":"x a & b"}]})", "a & b"));
    EXPECT_FALSE(vell_testing::strings_hold(hook_json(messages(message("a b"))), "a & b"));
    EXPECT_FALSE(vell_testing::strings_hold("", "a"));
    // An output with nothing in it has no string value, so even the empty body is not held.
    EXPECT_FALSE(vell_testing::strings_hold("", ""));
    // The printed reason is the very text read_output gives, so both ways of looking for a body
    // explain an unreadable output alike. The prefix and the closing line feed are added when it
    // is printed.
    EXPECT_EQ(printed_by([] { EXPECT_FALSE(vell_testing::strings_hold("a & b\n", "a & b")); }),
              "[body finder] " + read_output("a & b\n").problem + "\n");
    // Six bytes open the document and the body takes offsets 6 to 10, so the bad byte is at 11.
    // The body before it is intact, yet it is not found, because the UTF-8 check covers the output
    // as a whole.
    EXPECT_EQ(printed_by([] { EXPECT_FALSE(vell_testing::strings_hold("{\"a\":\"a & b\xFF\"}", "a & b")); }),
              "[body finder] the output is not UTF-8, so an agent host can read none of it: the byte 0xFF at offset "
              "11 is no part of a character\n");
}

TEST(BodySearch, HandsOverSaysOnceWhyAnOutputHandsOverNothing) {
    const std::string bad = hook_json(messages(message("a & b")));
    // Two lookups in the same output, each for another body, must leave a single line: the reason
    // belongs to the output, and a case that checks many bodies would otherwise repeat it for
    // each.
    EXPECT_EQ(printed_by([&] {
                  EXPECT_FALSE(vell_testing::hands_over(bad, "a & b"));
                  EXPECT_FALSE(vell_testing::hands_over(bad, "other"));
              }),
              "[body finder] " + read_output(bad).problem + "\n");
    // Three answers that need no reason: the body was found, the output was readable but did not
    // hold it, and nothing was printed. A line here would wrongly suggest that the output was
    // malformed.
    EXPECT_EQ(printed_by([&] {
                  EXPECT_TRUE(vell_testing::hands_over(hook_json(messages(message("yes"))), "yes"));
                  EXPECT_FALSE(vell_testing::hands_over(hook_json(messages(message("yes"))), "no"));
                  EXPECT_FALSE(vell_testing::hands_over("", "no"));
              }),
              "");
}

TEST(BodySearch, LeaksSaysWhichPartItSaw) {
    // The body has 31 characters, so a part is 31 / 2 = 15 of them, and the message text is
    // exactly the first 15, with the space at the end. When only a part is seen, both the part and
    // the full body are named.
    EXPECT_EQ(printed_by([] {
                  EXPECT_TRUE(vell_testing::leaks(hook_json(messages(message("seeded for the "))),
                                                   "seeded for the first agent only"));
              }),
              "[body finder] the output shows \"seeded for the \", part of the body \"seeded for the first agent "
              "only\"\n");
    // A body of up to 8 characters has no smaller part, so the whole is what was seen and the
    // shorter wording is used. The output is not JSON either, and the raw text is searched.
    EXPECT_EQ(printed_by([] { EXPECT_TRUE(vell_testing::leaks("short\n", "short")); }),
              "[body finder] the output shows the body \"short\"\n");
    EXPECT_EQ(printed_by([] { EXPECT_FALSE(vell_testing::leaks(hook_json(messages("")), "absent body")); }), "");
}

// Absence: what an output must not show of a body, whole or in part, in any
// form a host or an agent could read.
struct Leak {
    // One row of the absence table; the name is shown when the part found differs from the
    // expected one.
    const char* name;
    std::string body;
    std::string output;
    // Bodies the output is right to show, written unescaped. A part of `body` that lies wholly
    // within one of them is no leak, as two bodies may share a phrase.
    std::vector<std::string> may_hold;
    // Compared exactly, so a row settles not only whether there is a leak but also which part gets
    // reported; nullopt stands for no leak.
    std::optional<std::string> part;  // as shown_part finds it
};

const std::string kFirst = "seeded for the first agent only";  // 31 characters: parts of 15
// The parts expected of kFirst start at characters 0, 7, 14 and 16, the last being the final place
// where 15 of 31 fit. So "first agent only" is reported as "irst agent only", from 16, although
// the 15 characters from 15 are there too. With a space in front, the part from 14 is seen first,
// which gives " first agent on". "first agent" has only 11 characters and is no leak. The nine
// accented letters show the lower limit: half would be 4, raised to 8, and counted in characters,
// not in their 16 bytes.
const Leak kLeaks[] = {
    {"whole", kFirst, hook_json(messages(message(kFirst))), {}, kFirst},
    {"its first half", kFirst, hook_json(messages(message("seeded for the "))), {}, "seeded for the "},
    {"its second half", kFirst, hook_json(messages(message("first agent only"))), {}, "irst agent only"},
    {"its middle", kFirst, hook_json(messages(message("XX for the first agent XX"))), {}, "for the first a"},
    {"half, as character references", kFirst, hook_json(messages(message("&#102;irst agent &#x6f;nly"))), {},
     "irst agent only"},
    {"in another member of the JSON", kFirst, R"({"systemMessage":"first agent only"})", {}, "irst agent only"},
    {"in an output no host can read", kFirst, "{\"a\":\"" + kFirst + "\n", {}, kFirst},
    {"raw next to one JSON document per line", kFirst, "{\"a\":\"x\"}\nfirst agent only\n", {}, "irst agent only"},
    {"in a malformed element, escaped", kFirst, hook_json(messages(message("first agent &#x6f;nly <"))), {},
     "irst agent only"},
    {"in CDATA", kFirst, hook_json(messages(message("<![CDATA[first agent only]]>"))), {}, "irst agent only"},
    {"a short body, whole", "short", "{\"a\":\"a short one\"}", {}, "short"},
    {"a non-ASCII body, in characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
     hook_json(messages(message("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"))), {},
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
    // Not leaked.
    {"a part only inside a body the output rightly holds", kFirst,
     hook_json(messages(message("seeded for the second agent only"))), {"seeded for the second agent only"}, std::nullopt},
    {"a part only inside a body it rightly holds, escaped", "zz shared long common text",
     hook_json(messages(message("a &amp; b shared long common text"))), {"a & b shared long common text"}, std::nullopt},
    {"a short body only inside a longer one it rightly holds", "aa", hook_json(messages(message("aaa"))), {"aaa"},
     std::nullopt},
    {"but beside it", kFirst, hook_json(messages(message("seeded for the second agent only, first agent only"))),
     {"seeded for the second agent only"}, " first agent on"},
    {"less than a part", kFirst, hook_json(messages(message("first agent"))), {}, std::nullopt},
    {"another body", kFirst, hook_json(messages(message("something else entirely"))), {}, std::nullopt},
    {"nothing printed", kFirst, "", {}, std::nullopt},
    {"an empty body", "", hook_json(messages(message("x"))), {}, std::nullopt},
};

TEST(BodySearch, AbsenceSeesAWholeOrHalfLeakedBodyAnywhere) {
    // A whole body must come back whole, not as its first half, so the full text has to be looked
    // for before the parts.
    for (const Leak& row : kLeaks) EXPECT_EQ(shown_part(row.output, row.body, row.may_hold), row.part) << row.name;
}

TEST(BodySearch, LenientDecodingLeavesWhatIsNoReferenceAsItIs) {
    // None of these names a character: an unknown entity, no digits, wrong digits, zero, both ends
    // of the surrogate range, and a missing semicolon. Input and expected text are identical,
    // since decoding must not drop or replace what it cannot read.
    EXPECT_EQ(decode_xml_text("a & b &unknown; &#; &#xZZ; &#0; &#xD800; &#xDFFF; &amp"),
              "a & b &unknown; &#; &#xZZ; &#0; &#xD800; &#xDFFF; &amp");
    EXPECT_EQ(decode_xml_text("&lt;&gt;&amp;&quot;&apos;"), "<>&\"'");
    // Without a closing "]]>" there is no section, so the opener stays in the result and is
    // treated as ordinary text.
    EXPECT_EQ(decode_xml_text("<![CDATA[ never closed"), "<![CDATA[ never closed");
    // The first reference lies in the section and keeps its four characters; the second, after the
    // section, is decoded to a single '<'.
    EXPECT_EQ(decode_xml_text("<![CDATA[&lt;]]>&lt;"), "&lt;<");  // no entities inside a section
    // U+10FFFF is the last character and becomes four bytes, while decimal 1114112 is one more and
    // stays as written. Nine leading zeros do not keep 65 from being A, and a control character
    // other than 0 is accepted as a reference.
    EXPECT_EQ(decode_xml_text("&#x10FFFF;&#1114112;&#00000000065;&#x1;"), "\xF4\x8F\xBF\xBF&#1114112;A\x01");
}

TEST(BodySearch, AnEmptyBodyIsNeverFound) {
    // A plain string search finds an empty string at each position, so the empty body needs a rule
    // of its own: it counts as 0, and a case that passes one by mistake fails instead of passing
    // on nothing.
    EXPECT_EQ(count_body(hook_json(messages(message("anything"))), ""), 0u);
    EXPECT_FALSE(vell_testing::hands_over(hook_json(messages(message("anything"))), ""));
}

}  // namespace
