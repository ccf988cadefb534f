// Hostile input to the tool, one table: recipients and senders that try to
// leave the companion home (also through what only Windows reads as a drive,
// a data stream, a device or a name without its trailing dots), message
// bodies and hook events of every odd kind, broken perches and spools. Each
// gets a clear refusal (deliver: exit 1 and a message) or fails open (hooks:
// exit 0 and no output), and no row already in the spool is lost or changed.
// The rows that need FIFOs, links and mounts are in
// hostile_input_posix_test.cpp.

#include "tool/hostile_input.hpp"

namespace {

using namespace vell_tool_testing;

// Each row sets only the fields that differ from the defaults of HostileCase, and the defaults are
// checks too: leaving out err_has demands an empty stderr, leaving out context an empty stdout,
// and leaving out rows an untouched spool. The names become GoogleTest parameter names, so they
// must be unique and made of letters, digits and underscores.
std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> t;
    // The event of a hook in session "s", which the fixture gives to perch a. Rows that use it
    // look up a, whose spool holds one pending message.
    const std::string check_s = R"({"session_id":"s"})";

    // Recipients that try to leave vellery, or name no perch.
    struct Recipient {
        const char* name;
        // Owned, because one row builds its id at run time; a pointer into that temporary string
        // would dangle by the time the loop body reads it.
        std::string id;
        // Compared as a part of stderr, so it may stop early: "it names a directory" also matches
        // the longer "it names a directory, not an agent".
        const char* why;
    };
    // Two refusals are told apart here. "invalid recipient id" is decided from the text of the id
    // alone, while "no perch for agent" means that the id passed that check and no perch was
    // found. Expected ids are spelled as the message escapes them: a\b is shown with two
    // backslashes, a line feed as \n.
    for (const Recipient& r : std::vector<Recipient>{
             {"empty", "", "invalid recipient id \"\": it is empty"},
             {"dot", ".", "invalid recipient id \".\": it names a directory"},
             {"dot_dot", "..", "invalid recipient id \"..\": it names a directory"},
             {"traversal_to_a_perch", "../vellery/a",
              "invalid recipient id \"../vellery/a\": it contains a path separator"},
             {"trailing_separator", "a/", "invalid recipient id \"a/\": it contains a path separator"},
             {"subdirectory", "a/inbox", "invalid recipient id \"a/inbox\": it contains a path separator"},
             {"absolute", "/tmp", "invalid recipient id \"/tmp\": it contains a path separator"},
             {"backslash", "a\\b", "invalid recipient id \"a\\\\b\": it contains a path separator"},
             {"file_in_vellery", ".session-cache", "no perch for agent \".session-cache\""},
             {"line_feed", "a\nb", "no perch for agent \"a\\nb\""},
             {"terminal_escape", "a\x1b[2J", "no perch for agent \"a\\u001b[2J\""},
             {"longer_than_a_file_name", std::string(300, 'a'), "no perch for agent"},
         })
        t.push_back({.name = std::string("recipient_") + r.name, .args = {"deliver", r.id, "friend"}, .input = "hi\n",
                     .exit_code = 1, .err_has = std::string("vell deliver: ") + r.why, .tree_unchanged = true});
    // What only Windows reads as something else than a name in vellery (a
    // drive, a data stream, a device, perch a without its trailing dot or
    // space): refused there before any path is made of it; elsewhere an
    // ordinary name without a perch.
    struct WindowsName {
        const char* name;
        std::string id;
        // The reason expected on Windows only; elsewhere the row expects "no perch for agent".
        const char* why;
    };
    const char* device = "it is a device name on Windows";
    const char* dropped = "it ends in a dot or a space, which Windows drops";
    // The number of letters before the colon decides the first reasons: "a:b" is a drive,
    // "agent:stream" a data stream. Device names count in either letter case and with extensions,
    // hence "nul" and "aUx.tar.gz". "a." and "a " matter most, since Windows would open the
    // existing perch a for them.
    for (const WindowsName& w : std::vector<WindowsName>{
             {"drive", "C:", "it names a drive on Windows"},
             {"drive_relative_path", "c:spool.db", "it names a drive on Windows"},
             {"drive_of_one_letter", "a:b", "it names a drive on Windows"},
             {"data_stream", "agent:stream", "it names an alternate data stream on Windows"},
             {"console", "CON", device},
             {"null_device_lower_case", "nul", device},
             {"serial_port", "COM1", device},
             {"printer_port", "LPT9", device},
             {"device_with_extension", "con.txt", device},
             {"device_mixed_case_with_extensions", "aUx.tar.gz", device},
             {"perch_with_trailing_dot", "a.", dropped},
             {"perch_with_trailing_space", "a ", dropped},
             {"dots_only", "...", dropped},
         }) {
        // Put between the quotes as it is, which works only while no id in this list holds a
        // backslash, quote or control character that the message would escape.
        const std::string quoted = "\"" + w.id + "\"";
        // One row carries both expectations: run_case uses the plain fields, and on Windows
        // replaces exit code and stderr text with those of the Refusal. The tree must stay
        // unchanged either way.
        t.push_back({.name = std::string("recipient_windows_") + w.name, .args = {"deliver", w.id, "friend"},
                     .input = "hi\n", .exit_code = 1, .err_has = "vell deliver: no perch for agent " + quoted,
                     .tree_unchanged = true,
                     .windows = Refusal{1, "vell deliver: invalid recipient id " + quoted + ": " + w.why}});
    }
    // The recipient is a perch that exists, so only the sender can be the cause of the refusal.
    t.push_back({.name = "sender_empty", .args = {"deliver", "a", ""}, .input = "hi\n", .exit_code = 1,
                 .err_has = "vell deliver: the sender id is empty", .tree_unchanged = true});

    // Message bodies: stored as decoded UTF-8, or refused whole.
    t.push_back({.name = "body_with_nul", .args = {"deliver", "a", "friend"}, .input = std::string("hi\0there\n", 9),
                 .rows = Rows::one_more, .stored_body = std::string("hi\0there", 8)});
    // Every invalid byte gets a replacement character of its own: \xff and \xfe give two, and
    // \xc3, which starts a sequence that the line feed does not continue, gives the third. The
    // final line feed is not stored.
    t.push_back({.name = "body_and_sender_invalid_utf8", .args = {"deliver", "a", "fr\xff"},
                 .input = "\xff\xfe ok \xc3\n", .rows = Rows::one_more,
                 .stored_body = kReplacement + kReplacement + " ok " + kReplacement,
                 .verify = [](const Fixture& fx) {
                     // run_case checks only the body and the delivered flag of a new row, so the
                     // sender has to be checked here.
                     EXPECT_EQ(VellHome::rows(fx.a).back().from_id, "fr" + kReplacement);
                 }});
    // Exactly at the limit: read_stdin refuses only what is larger than 16,777,216 bytes. Changing
    // its comparison to "at least" would break this row.
    t.push_back({.name = "body_of_16_MiB", .args = {"deliver", "a", "friend"}, .input = Bytes("", kMiB16, ""),
                 .rows = Rows::one_more, .stored_body = Bytes("", kMiB16, "")});
    // One byte over. The limit counts the bytes as read, so the line feed counts although it would
    // not be stored as part of the body.
    t.push_back({.name = "body_over_16_MiB", .args = {"deliver", "a", "friend"}, .input = Bytes("", kMiB16, "\n"),
                 .exit_code = 1, .err_has = "vell deliver: standard input exceeds 16 MiB; nothing was done",
                 .tree_unchanged = true});
    // Far over the limit: read_stdin gives up at the first chunk that crosses it, so the tool ends
    // with most of the input unread.
    t.push_back({.name = "body_of_40_MiB", .args = {"deliver", "a", "friend"}, .input = Bytes("", 40u << 20, ""),
                 .exit_code = 1, .err_has = "standard input exceeds 16 MiB", .tree_unchanged = true});

    // Hook events of every JSON type, broken JSON and oversized input, with
    // no session in the environment: nothing happens.
    struct Event {
        const char* name;
        // Bytes rather than a string, so that the event over 16 MiB stays a recipe until its case
        // runs.
        Bytes text;
        const char* why;
    };
    // Text that does not parse gets this same message, so the broken events below expect it as
    // well as valid JSON of another type.
    const char* not_object = "ignoring a hook event that is not a JSON object";
    // Expected when the event is an object but its session_id is missing or no string. A value is
    // not converted: 42 does not become session "42".
    const char* no_session = "no session id in the hook event or VELL_SESSION_ID";
    // Each of the 20 events runs with both hook commands, which makes 40 rows. The exit code stays
    // at the default 0, because a hook must not fail its host over a bad event. The string and
    // array events contain "s", a real session, to show that it is not picked up from the wrong
    // place. The event with NUL bytes needs its explicit length, or it would end at its first
    // byte.
    for (const Event& e : std::vector<Event>{
             {"null", "null", not_object},
             {"true", "true", not_object},
             {"false", "false", not_object},
             {"number", "-1.5e300", not_object},
             {"string", R"("s")", not_object},
             {"array", R"(["s"])", not_object},
             {"empty_object", "{}", no_session},
             {"session_null", R"({"session_id":null})", no_session},
             {"session_number", R"({"session_id":42})", no_session},
             {"session_bool", R"({"session_id":true})", no_session},
             {"session_array", R"({"session_id":["s"]})", no_session},
             {"session_object", R"({"session_id":{"id":"s"}})", no_session},
             {"truncated", R"({"session_id":"s")", not_object},
             {"trailing_garbage", R"({"session_id":"s"}})", not_object},
             {"single_quotes", "{'session_id':'s'}", not_object},
             {"invalid_utf8", "{\"session_id\":\"\xff\"}", not_object},
             {"lone_surrogate", R"({"session_id":"\ud800"})", not_object},
             {"nul_bytes", std::string("\0{\0}", 4), not_object},
             {"nested_100000_deep", std::string(100000, '['), not_object},
             {"over_16_MiB", Bytes("{\"session_id\":\"", kMiB16, "\"}"), "standard input exceeds 16 MiB"},
         })
        for (const char* command : {"hook-check", "hook-idle"})
            t.push_back({.name = std::string(command == std::string("hook-check") ? "check" : "idle") + "_event_" +
                                 e.name,
                         .args = {command}, .input = e.text, .err_has = e.why, .tree_unchanged = true});
    // A session that no perch records is an ordinary case, not an error: unlike an event without
    // an id, it must leave stderr empty.
    t.push_back({.name = "check_event_unknown_session", .args = {"hook-check"}, .input = R"({"session_id":"nobody"})",
                 .tree_unchanged = true});
    // "a" names a perch, but that perch records session "s". The lookup compares sessions, never
    // agent names, so nothing may be handed over.
    t.push_back({.name = "check_event_agent_id_as_session", .args = {"hook-check"}, .input = R"({"session_id":"a"})",
                 .tree_unchanged = true});
    // The odd event name must not get in the way of a valid session id: the pending message is
    // handed over and marked delivered. The message delivered earlier must not appear again.
    t.push_back({.name = "check_event_name_not_a_string", .args = {"hook-check"},
                 .input = R"({"session_id":"s","hook_event_name":{"x":[1]}})", .context = kPendingContext,
                 .rows = Rows::pending_handed_over});

    // Broken perches and session caches: the right agent is still found, or
    // its messages wait; nothing blocks.
    auto check_case = [&](std::string name, std::optional<Bytes> context,
                          std::function<void(const Fixture&)> prepare) {
        // The expected rows follow from the context: messages handed over are marked delivered,
        // and no output means an unchanged spool. The initializers run in order, so rows reads
        // context after it was moved from; that works because a moved-from optional still reports
        // that it has a value.
        t.push_back({.name = std::move(name), .args = {"hook-check"}, .input = check_s, .context = std::move(context),
                     .rows = context ? Rows::pending_handed_over : Rows::unchanged, .prepare = std::move(prepare)});
    };
    // perch_session gets no object from the cut-off JSON, so no perch matches "s" and the message
    // stays pending, without a word on stderr.
    check_case("info_json_corrupt", std::nullopt,
               [](const Fixture& fx) { write(fx.a / "info.json", "{\"session_id\":"); });
    check_case("info_json_a_directory", std::nullopt, [](const Fixture& fx) {
        // The file has to go first, since create_directory cannot put a directory in its place.
        fs::remove(fx.a / "info.json");
        fs::create_directory(fx.a / "info.json");
    });
    // The scan of the perches must pass over b and still find a.
    check_case("info_json_of_another_perch_corrupt", kPendingContext,
               [](const Fixture& fx) { write(fx.b / "info.json", "\xff garbage"); });
    // The path would lead back to perch a, yet the cached name is refused for its separator. The
    // messages arrive because the scan then finds a by its info.json.
    check_case("session_cache_points_outside", kPendingContext,
               [](const Fixture& fx) { write(fx.vellery / ".session-cache", R"({"s":"../vellery/a"})"); });
    // A session cache naming what Windows would read as perch a, a drive or
    // a device is never trusted: the perch is found by its info.json, and
    // the cache corrected.
    struct CachedName {
        const char* name;
        const char* agent;
    };
    for (const CachedName& n : std::vector<CachedName>{
             {"trailing_dot", "a."}, {"trailing_space", "a "}, {"drive", "C:"}, {"device", "CON"}}) {
        // On Windows these names are refused by their form; elsewhere they are valid names whose
        // perch does not exist. Both ways end in the scan, so one expectation serves every system.
        t.push_back({.name = std::string("session_cache_names_windows_") + n.name, .args = {"hook-check"},
                     .input = check_s, .context = kPendingContext, .rows = Rows::pending_handed_over,
                     .prepare =
                         [agent = std::string(n.agent)](const Fixture& fx) {
                             // The lambda holds its own copy of the name, as it runs long after
                             // the loop is over. The braces make an object, for example
                             // {"s":"a."}.
                             write(fx.vellery / ".session-cache", nlohmann::json{{"s", agent}}.dump());
                         },
                     .verify = [](const Fixture& fx) {
                         // Compared as parsed JSON, so spacing and the final line feed do not
                         // matter. Session "t" of perch b must not appear: only the session that
                         // was looked up is added.
                         EXPECT_EQ(nlohmann::json::parse(vell_common::testing::read_file(fx.vellery / ".session-cache")),
                                   nlohmann::json::parse(R"({"s":"a"})"));
                     }});
    }
    // The array under "s" contains the right name but is no string, so it is ignored and the scan
    // finds a.
    check_case("session_cache_wrong_types", kPendingContext,
               [](const Fixture& fx) { write(fx.vellery / ".session-cache", R"({"s":["a"],"t":null})"); });
    // Spools that are not the tool's database.
    struct BadSpool {
        const char* name;
        // Runs in the prepare step of both rows made from this entry, after the fixture has built
        // a sound spool.
        std::function<void(const Fixture&)> make;
        // The part after the tool's own prefix is SQLite's wording. The hook-check row compares
        // only its prefix.
        const char* deliver_err;
    };
    // The entries fail at different points: the directory when the spool is opened, the others
    // when the message is stored. "SQLite format 3" is 15 bytes, one short of the 16-byte string
    // that starts a database file.
    for (const BadSpool& s : std::vector<BadSpool>{
             {"garbage", [](const Fixture& fx) { write(fx.a / "spool.db", std::string(4096, '\x5a')); },
              "vell deliver: cannot store the message: file is not a database"},
             {"truncated_header", [](const Fixture& fx) { write(fx.a / "spool.db", "SQLite format 3"); },
              "vell deliver: cannot store the message: file is not a database"},
             {"directory",
              [](const Fixture& fx) {
                  fs::remove(fx.a / "spool.db");
                  fs::create_directory(fx.a / "spool.db");
              },
              "vell deliver: cannot open the spool: unable to open database file"},
             {"foreign_table",
              [](const Fixture& fx) {
                  // Without this the fixture's spool would be opened, and CREATE TABLE would fail
                  // because messages exists already.
                  fs::remove(fx.a / "spool.db");
                  sqlite3* db = nullptr;
                  sqlite3_open(u8(fx.a / "spool.db").c_str(), &db);
                  // A sound database with the expected table name but only a column x, so opening
                  // works and the insert fails on from_id.
                  sqlite3_exec(db, "CREATE TABLE messages (x); INSERT INTO messages VALUES (1)", nullptr, nullptr,
                               nullptr);
                  // Closed before the tool starts, so the test keeps no handle on the file.
                  sqlite3_close(db);
              },
              "vell deliver: cannot store the message: table messages has no column named from_id"},
         }) {
        // run_case records the tree after prepare, so this demands that deliver leaves the broken
        // spool as it found it and does not repair or replace it.
        t.push_back({.name = std::string("spool_") + s.name + "_deliver", .args = {"deliver", "a", "friend"},
                     .input = "hi\n", .exit_code = 1, .err_has = s.deliver_err, .tree_unchanged = true,
                     .prepare = s.make});
        // The same spool through the hook fails open: exit code 0 and no output, with the trouble
        // reported on stderr only.
        t.push_back({.name = std::string("spool_") + s.name + "_check", .args = {"hook-check"}, .input = check_s,
                     .err_has = "vell hook-check: ", .prepare = s.make, .verify = [](const Fixture& fx) {
                         // If the marker were removed after a failed read, nothing would announce
                         // the messages that still wait.
                         EXPECT_TRUE(fs::exists(fx.a / ".has-messages")) << "the waiting messages stay announced";
                     }});
    }
    // Rows written by someone else, with bytes that are not text.
    check_case("stored_rows_not_utf8_or_with_nul",
               "<vell_messages>\n<message from=\"friend\">still pending</message>\n<message from=\"" + kReplacement +
                   "\">" + kReplacement + "x&#x0;</message>\n</vell_messages>",
               [](const Fixture& fx) { VellHome::insert(fx.a, "\xfe", std::string("\xff" "x\0", 3), 0); });
    // The 16 MiB limit is for input only: a stored body of that size, with the text around it,
    // makes a larger output that must arrive whole. The older pending message comes first.
    check_case("stored_body_of_16_MiB",
               Bytes("<vell_messages>\n<message from=\"friend\">still pending</message>\n<message from=\"big\">",
                     kMiB16, "</message>\n</vell_messages>"),
               [](const Fixture& fx) { VellHome::insert(fx.a, "big", std::string(kMiB16, 'x'), 0); });

    return t;
}

// A new fixture object is made for each row, so no case sees the home of another.
class HostileInput : public HostileInputRun, public testing::WithParamInterface<HostileCase> {};

// run_case takes its row by value, so it can overwrite the expectations on Windows without
// touching the table.
TEST_P(HostileInput, IsRefusedOrFailsOpenAndLosesNothing) { run_case(GetParam()); }

// The whole table is built when the tests are registered, even if a filter then runs a single
// case; this is why large inputs are kept as recipes.
INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(hostile_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
