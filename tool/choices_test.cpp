// The sound choices of the faulty build (VELL_CHOICE, tool/testing_names.def)
// and its refusal of names it does not know. Each choice is held to the
// bytes it writes, so that one that silently does nothing fails here before
// the suites pass it for the wrong reason.

#include <algorithm>
#include <set>

#include "tool/test_home.hpp"

namespace {

using namespace vell_tool_testing;
using json = nlohmann::ordered_json;

class Choices : public VellHome {
protected:
    Result faulty(const std::vector<std::string>& args, const std::string& input, const std::string& choice,
                  runner::platform::EnvOverrides extra = {}) const {
        extra.push_back({"VELL_CHOICE", choice});
        return run_program(kVellFaultyExe, args, input, tool_env(extra));
    }

    // A fresh perch holding two pending rows: a sender and a body with
    // every character that escaping treats apart, then a plain one.
    fs::path two_rows() {
        fs::remove_all(vellery());
        const fs::path p = perch("a", "s");
        insert(p, kSender, kBody, 0);
        insert(p, "c", "z", 0);
        return p;
    }

    static inline const std::string kSender = "b&\"\t";
    static inline const std::string kBody = "x\xC3\xA9<&>\"']]>\r\x01\t\n\xF0\x9F\x9A\x80\xEF\xBF\xBE";
};

TEST_F(Choices, EachWritesTheMessagesItsOwnWay) {
    struct Case {
        std::string choice;
        std::string context;  // the additionalContext it writes for two_rows()
    };
    const std::string plain_body = "x\xC3\xA9&lt;&amp;&gt;&quot;&apos;]]&gt;&#13;&#x1;\t\n\xF0\x9F\x9A\x80&#xFFFE;";
    const std::string from = "<message from=\"b&amp;&quot;&#9;\">";
    const std::string second = "<message from=\"c\">z</message>\n";
    const std::string raw_rest = "\r\x01\t\n\xF0\x9F\x9A\x80\xEF\xBF\xBE";
    const Case cases[] = {
        {"", "<vell_messages>\n" + from + plain_body + "</message>\n" + second + "</vell_messages>"},
        {"body-cdata", "<vell_messages>\n" + from + "<![CDATA[x\xC3\xA9<&>\"']]]]><![CDATA[>" + raw_rest +
                           "]]></message>\n<message from=\"c\"><![CDATA[z]]></message>\n</vell_messages>"},
        {"body-minimal-escapes",
         "<vell_messages>\n" + from + "x\xC3\xA9&lt;&amp;>\"']]&gt;" + raw_rest + "</message>\n" + second +
             "</vell_messages>"},
        {"body-decimal-references", "<vell_messages>\n" + from +
                                        "x&#233;&lt;&amp;&gt;\"']]&gt;&#13;&#1;&#9;&#10;&#128640;&#65534;</message>\n" +
                                        second + "</vell_messages>"},
        {"body-in-attribute",
         "<vell_messages>\n<message from=\"b&amp;&quot;&#9;\" text=\"&#120;&#233;&#60;&#38;&#62;&#34;&#39;&#93;&#93;"
         "&#62;&#13;&#1;&#9;&#10;&#128640;&#65534;\"/>\n<message from=\"c\" text=\"&#122;\"/>\n</vell_messages>"},
        {"controls-raw", "<vell_messages>\n" + from + "x\xC3\xA9&lt;&amp;&gt;&quot;&apos;]]&gt;\r\x01\t\n" +
                             "\xF0\x9F\x9A\x80&#xFFFE;</message>\n" + second + "</vell_messages>"},
        {"controls-decimal", "<vell_messages>\n" + from + "x\xC3\xA9&lt;&amp;&gt;&quot;&apos;]]&gt;&#13;&#1;\t\n" +
                                 "\xF0\x9F\x9A\x80&#xFFFE;</message>\n" + second + "</vell_messages>"},
        {"sender-references", "<vell_messages>\n<message from=\"b&#38;&#34;\t\">" + plain_body + "</message>\n" +
                                  second + "</vell_messages>"},
        {"sender-omitted",
         "<vell_messages>\n<message>" + plain_body + "</message>\n<message>z</message>\n</vell_messages>"},
        {"newest-first", "<vell_messages>\n" + second + from + plain_body + "</message>\n</vell_messages>"},
    };
    const std::string usual = cases[0].context;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        const fs::path p = two_rows();
        const Result r = faulty({"hook-check"}, event("s"), c.choice);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(context(r), c.context);
        if (!c.choice.empty()) {
            EXPECT_NE(c.context, usual);
        }
        EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
    }
}

// The JSON around the messages: the same document, laid out otherwise.
TEST_F(Choices, EachLaysOutTheJsonItsOwnWay) {
    two_rows();
    const std::string usual = faulty({"hook-check"}, event("s"), "").out;
    ASSERT_EQ(usual.back(), '\n');
    ASSERT_EQ(std::count(usual.begin(), usual.end(), '\n'), 1);
    const json document = json::parse(usual);

    two_rows();
    const std::string indented = faulty({"hook-check"}, event("s"), "json-indented").out;
    EXPECT_EQ(indented, document.dump(2) + "\n");
    EXPECT_EQ(indented.rfind("{\n  \"hookSpecificOutput\": {\n    \"hookEventName\": ", 0), 0u) << indented;

    two_rows();
    EXPECT_EQ(faulty({"hook-check"}, event("s"), "json-compact-no-line-feed").out + "\n", usual);

    two_rows();
    const std::string ascii = faulty({"hook-check"}, event("s"), "json-ascii-only").out;
    EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) { return (c & 0x80) == 0; })) << ascii;
    // é, and the rocket as a surrogate pair.
    for (const char* escape : {"x\\u00e9", "\\ud83d\\ude80&#xFFFE;"})
        EXPECT_NE(ascii.find(escape), std::string::npos) << escape << " in " << ascii;
    EXPECT_EQ(json::parse(ascii), document);
    EXPECT_EQ(ascii.back(), '\n');
}

TEST_F(Choices, QuietAnswersAndNotes) {
    const fs::path p = perch("a", "s");
    // Nothing pending: a lone line feed; hook-idle still prints nothing.
    EXPECT_EQ(faulty({"hook-check"}, event("s"), "nothing-pending-line-feed").out, "\n");
    EXPECT_EQ(faulty({"hook-check"}, event("nobody's"), "nothing-pending-line-feed").out, "\n");
    EXPECT_EQ(faulty({"hook-idle"}, event("s", "Stop"), "nothing-pending-line-feed").out, "");
    insert(p, "f", "hi", 0);
    EXPECT_EQ(context(faulty({"hook-check"}, event("s"), "nothing-pending-line-feed")),
              "<vell_messages>\n<message from=\"f\">hi</message>\n</vell_messages>");

    // A note on every run, the output as it would be without it.
    const std::string note = "vell: note: a run of the stand-in with a note on standard error (VELL_CHOICE)\n";
    const Result d = faulty({"deliver", "a", "f"}, "again\n", "stderr-note-every-run");
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.err, note);
    const Result c = faulty({"hook-check"}, event("s"), "stderr-note-every-run");
    EXPECT_EQ(c.err, note);
    EXPECT_EQ(context(c), "<vell_messages>\n<message from=\"f\">again</message>\n</vell_messages>");
    const Result quiet = faulty({"hook-check"}, event("s"), "stderr-note-every-run");
    EXPECT_EQ(quiet.err, note);
    EXPECT_EQ(quiet.out, "");
    const Result i = faulty({"hook-idle"}, event("s", "Stop"), "stderr-note-every-run");
    EXPECT_EQ(i.err, note);
    EXPECT_EQ(i.out, "");
}

// Messages kept in files of the tool's own: no spool row for them, each
// handed over once, and the spool's own rows still handed over and marked.
TEST_F(Choices, QueueFilesHoldDeliveredMessagesUntilTheyAreHandedOver) {
    const fs::path p = perch("a", "s");
    insert(p, "seeded", "from the spool", 0);
    ASSERT_EQ(faulty({"deliver", "a", "bob"}, "first <&>\n", "deliver-queue-files").code, 0);
    ASSERT_EQ(faulty({"deliver", "a", "eve"}, "second\n", "deliver-queue-files").code, 0);
    EXPECT_TRUE(fs::exists(p / ".has-messages"));
    EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages"), 1);  // the seeded row alone
    std::set<std::string> queued;
    for (const auto& entry : fs::directory_iterator(p / ".vell-queue")) queued.insert(entry.path().extension().string());
    EXPECT_EQ(queued, std::set<std::string>{".json"});

    const Result c = faulty({"hook-check"}, event("s"), "deliver-queue-files");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(context(c),
              "<vell_messages>\n<message from=\"seeded\">from the spool</message>\n"
              "<message from=\"bob\">first &lt;&amp;&gt;</message>\n<message from=\"eve\">second</message>\n"
              "</vell_messages>");
    EXPECT_FALSE(fs::exists(p / ".has-messages"));
    EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 1);
    EXPECT_TRUE(fs::is_empty(p / ".vell-queue"));
    EXPECT_EQ(faulty({"hook-check"}, event("s"), "deliver-queue-files").out, "");

    // A write that fails with nothing written puts them back in the queue.
    ASSERT_EQ(faulty({"deliver", "a", "bob"}, "third\n", "deliver-queue-files").code, 0);
    const Result failed = run_program(kVellFaultyExe, {"hook-check"}, event("s"),
                                      tool_env({{"VELL_CHOICE", "deliver-queue-files"}, {"VELL_FAULT", "check-write-fails"}}));
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(context(faulty({"hook-check"}, event("s"), "deliver-queue-files")),
              "<vell_messages>\n<message from=\"bob\">third</message>\n</vell_messages>");
}

// created_at in milliseconds: deliver stamps so, and expiry reads a stamp
// that large as milliseconds and a smaller one, as the suite seeds, as
// seconds. The faulty build takes "now" from VELL_NOW, so the boundary is
// exact: in the second created_at + ttl_seconds a row has expired.
TEST_F(Choices, MillisecondStampsExpireAsSecondStampsDo) {
    const fs::path p = perch("a", "s");
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_EQ(faulty({"deliver", "a", "f"}, "stamped\n", "created-at-milliseconds").code, 0);
    const long long stamp = scalar(p, "SELECT created_at FROM messages");
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 60000);
    sql(p, "DELETE FROM messages");

    const long long now = 1700000000;
    sql(p, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
           "('f', 'ms_at_its_end', " + std::to_string((now - 10) * 1000 + 999) + ", 10), "
           "('f', 'ms_one_second_left', " + std::to_string((now - 9) * 1000) + ", 10), "
           "('f', 's_at_its_end', " + std::to_string(now - 10) + ", 10), "
           "('f', 's_one_second_left', " + std::to_string(now - 9) + ", 10), ('f', 'zero', 0, 0)");
    const Result c = faulty({"hook-check"}, event("s"), "created-at-milliseconds", {{"VELL_NOW", std::to_string(now)}});
    EXPECT_EQ(context(c),
              "<vell_messages>\n<message from=\"f\">ms_one_second_left</message>\n"
              "<message from=\"f\">s_one_second_left</message>\n<message from=\"f\">zero</message>\n</vell_messages>");
    EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE body LIKE '%at_its_end'"), 0);
}

TEST_F(Choices, WhatDeliverTakesForAMessage) {
    const fs::path p = perch("a", "s");
    // The stand-in stores an empty message; the choice refuses it.
    ASSERT_EQ(faulty({"deliver", "a", "f"}, "\n", "").code, 0);
    const Result refused = faulty({"deliver", "a", "f"}, "\n", "empty-body-refused");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "vell deliver: the message is empty; nothing was stored\n");
    EXPECT_EQ(faulty({"deliver", "a", "f"}, " \n", "empty-body-refused").code, 0);
    EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages"), 2);
    sql(p, "DELETE FROM messages");

    // A leading byte order mark is dropped, one further on is kept; without
    // the choice the leading one is part of the message.
    ASSERT_EQ(faulty({"deliver", "a", "f"}, "\xEF\xBB\xBFhi\xEF\xBB\xBF\n", "deliver-drops-byte-order-mark").code, 0);
    ASSERT_EQ(faulty({"deliver", "a", "f"}, "\xEF\xBB\xBFho\n", "").code, 0);
    EXPECT_EQ(context(check("s")),
              "<vell_messages>\n<message from=\"f\">hi\xEF\xBB\xBF</message>\n"
              "<message from=\"f\">\xEF\xBB\xBFho</message>\n</vell_messages>");
}

// A name the build does not know is refused before anything is done, the
// name escaped (it is outside input); an empty variable names nothing.
TEST_F(Choices, UnknownNamesAreRefusedBeforeAnythingIsDone) {
    const fs::path p = perch("a", "s");
    struct Case {
        std::string variable, value, said;
    };
    const Case cases[] = {
        {"VELL_FAULT", "spool-not-marked-typo", "VELL_FAULT names no failpoint of this build: \"spool-not-marked-typo\""},
        {"VELL_FAULT", "newest-first", "VELL_FAULT names no failpoint of this build: \"newest-first\""},
        {"VELL_CHOICE", "output-first-only", "VELL_CHOICE names no choice of this build: \"output-first-only\""},
        {"VELL_CHOICE", "x\x1b[31m\"\n", "VELL_CHOICE names no choice of this build: \"x\\u001b[31m\\\"\\n\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        const Result d = run_program(kVellFaultyExe, {"deliver", "a", "f"}, "hi\n", tool_env({{c.variable, c.value}}));
        EXPECT_EQ(d.code, 2);
        EXPECT_EQ(d.out, "");
        EXPECT_EQ(d.err, "vell: " + c.said + " (tool/testing_names.def lists them)\n");
        EXPECT_FALSE(fs::exists(p / "spool.db"));
        EXPECT_FALSE(fs::exists(p / ".has-messages"));
        // The product build has no failpoints and no choices to refuse.
        EXPECT_EQ(run_program(kVellExe, {"hook-check"}, event("s"), tool_env({{c.variable, c.value}})).code, 0);
    }
    EXPECT_EQ(run_program(kVellFaultyExe, {"deliver", "a", "f"}, "hi\n", tool_env({{"VELL_FAULT", ""}, {"VELL_CHOICE", ""}})).code,
              0);
}

}  // namespace
