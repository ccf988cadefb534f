// Hostile input to the tool, one table: recipients and senders that try to
// leave the companion home, message bodies and hook events of every odd kind,
// broken perches and spools, a read-only perch and a full file system. Each
// gets a clear refusal (deliver: exit 1 and a message) or fails open (hooks:
// exit 0 and no output), and no row already in the spool is lost or changed.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "common/test_files.hpp"
#include "tool/test_home.hpp"

namespace {

using namespace vell_tool_testing;
using vell_common::testing::read_file;
using vell_common::testing::tree;

constexpr std::size_t kMiB16 = 16u << 20;

// Bytes that may be large: a head, then `fill` times 'x', then a tail. The
// table keeps only this recipe; the bytes are made when a case runs.
struct Bytes {
    std::string head = {};
    std::size_t fill = 0;
    std::string tail = {};
    Bytes() = default;
    Bytes(std::string text) : head(std::move(text)) {}
    Bytes(const char* text) : head(text) {}
    Bytes(std::string h, std::size_t n, std::string t) : head(std::move(h)), fill(n), tail(std::move(t)) {}
    std::string str() const { return head + std::string(fill, 'x') + tail; }
};
const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kPendingContext =
    "<vell_messages>\n<message from=\"friend\">still pending</message>\n</vell_messages>";

// The paths of one case's fixture: agent "a" (session "s") with a spool of one
// delivered and one pending row and its .has-messages marker, and agent "b"
// (session "t") without a spool.
struct Fixture {
    fs::path home, vellery, a, b;
};

// Where the home lies.
enum class Place { temp_dir, read_only_perch, full_file_system };
// What must become of the rows of a's spool.
enum class Rows { unchanged, pending_handed_over, one_more };

struct HostileCase {
    std::string name = {};
    std::vector<std::string> args = {};
    Bytes input = {};
    int exit_code = 0;
    std::string err_has = {};                 // a part of stderr; empty: stderr is empty
    std::optional<Bytes> context = {};  // the messages handed over; nullopt: no output at all
    Rows rows = Rows::unchanged;
    Bytes stored_body = {};  // the new row's body, for Rows::one_more
    bool tree_unchanged = false;
    std::function<void(const Fixture&)> prepare = {};
    std::function<void(const Fixture&)> verify = {};
    Place place = Place::temp_dir;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void make_fifo(const fs::path& path) {
    fs::remove_all(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
}

// A tmpfs mounted for one test, unmounted when the test ends.
class TmpfsMount {
public:
    TmpfsMount() = default;
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() { unmount(); }

    // The reason when no tmpfs can be mounted at `dir`.
    std::optional<std::string> mount(const fs::path& dir, const char* options) {
        if (::geteuid() != 0) return "mounting a tmpfs needs root";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
            return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        at_ = dir;
        return std::nullopt;
    }
    bool remount_read_only() const {
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    void unmount() {
        if (at_.empty()) return;
        if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
        at_.clear();
    }

private:
    fs::path at_;
};

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> t;
    const std::string check_s = R"({"session_id":"s"})";

    // Recipients that try to leave vellery, or name no perch.
    struct Recipient {
        const char* name;
        std::string id;
        const char* why;
    };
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
    t.push_back({.name = "sender_empty", .args = {"deliver", "a", ""}, .input = "hi\n", .exit_code = 1,
                 .err_has = "vell deliver: the sender id is empty", .tree_unchanged = true});

    // Message bodies: stored as decoded UTF-8, or refused whole.
    t.push_back({.name = "body_with_nul", .args = {"deliver", "a", "friend"}, .input = std::string("hi\0there\n", 9),
                 .rows = Rows::one_more, .stored_body = std::string("hi\0there", 8)});
    t.push_back({.name = "body_and_sender_invalid_utf8", .args = {"deliver", "a", "fr\xff"},
                 .input = "\xff\xfe ok \xc3\n", .rows = Rows::one_more,
                 .stored_body = kReplacement + kReplacement + " ok " + kReplacement,
                 .verify = [](const Fixture& fx) {
                     EXPECT_EQ(VellHome::rows(fx.a).back().from_id, "fr" + kReplacement);
                 }});
    t.push_back({.name = "body_of_16_MiB", .args = {"deliver", "a", "friend"}, .input = Bytes("", kMiB16, ""),
                 .rows = Rows::one_more, .stored_body = Bytes("", kMiB16, "")});
    t.push_back({.name = "body_over_16_MiB", .args = {"deliver", "a", "friend"}, .input = Bytes("", kMiB16, "\n"),
                 .exit_code = 1, .err_has = "vell deliver: standard input exceeds 16 MiB; nothing was done",
                 .tree_unchanged = true});
    t.push_back({.name = "body_of_40_MiB", .args = {"deliver", "a", "friend"}, .input = Bytes("", 40u << 20, ""),
                 .exit_code = 1, .err_has = "standard input exceeds 16 MiB", .tree_unchanged = true});

    // Hook events of every JSON type, broken JSON and oversized input, with
    // no session in the environment: nothing happens.
    struct Event {
        const char* name;
        Bytes text;
        const char* why;
    };
    const char* not_object = "ignoring a hook event that is not a JSON object";
    const char* no_session = "no session id in the hook event or VELL_SESSION_ID";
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
    t.push_back({.name = "check_event_unknown_session", .args = {"hook-check"}, .input = R"({"session_id":"nobody"})",
                 .tree_unchanged = true});
    t.push_back({.name = "check_event_agent_id_as_session", .args = {"hook-check"}, .input = R"({"session_id":"a"})",
                 .tree_unchanged = true});
    t.push_back({.name = "check_event_name_not_a_string", .args = {"hook-check"},
                 .input = R"({"session_id":"s","hook_event_name":{"x":[1]}})", .context = kPendingContext,
                 .rows = Rows::pending_handed_over});

    // Broken perches and session caches: the right agent is still found, or
    // its messages wait; nothing blocks.
    auto check_case = [&](std::string name, std::optional<Bytes> context,
                          std::function<void(const Fixture&)> prepare) {
        t.push_back({.name = std::move(name), .args = {"hook-check"}, .input = check_s, .context = std::move(context),
                     .rows = context ? Rows::pending_handed_over : Rows::unchanged, .prepare = std::move(prepare)});
    };
    check_case("info_json_corrupt", std::nullopt,
               [](const Fixture& fx) { write(fx.a / "info.json", "{\"session_id\":"); });
    check_case("info_json_a_directory", std::nullopt, [](const Fixture& fx) {
        fs::remove(fx.a / "info.json");
        fs::create_directory(fx.a / "info.json");
    });
    check_case("info_json_of_another_perch_corrupt", kPendingContext,
               [](const Fixture& fx) { write(fx.b / "info.json", "\xff garbage"); });
    check_case("info_json_of_another_perch_a_fifo", kPendingContext,
               [](const Fixture& fx) { make_fifo(fx.b / "info.json"); });
    check_case("session_cache_a_fifo", kPendingContext,
               [](const Fixture& fx) { make_fifo(fx.vellery / ".session-cache"); });
    check_case("session_cache_points_outside", kPendingContext,
               [](const Fixture& fx) { write(fx.vellery / ".session-cache", R"({"s":"../vellery/a"})"); });
    check_case("session_cache_wrong_types", kPendingContext,
               [](const Fixture& fx) { write(fx.vellery / ".session-cache", R"({"s":["a"],"t":null})"); });
    t.push_back({.name = "idle_ready_a_fifo", .args = {"hook-idle"}, .input = check_s,
                 .prepare = [](const Fixture& fx) { make_fifo(fx.a / ".idle-ready"); }});
    t.push_back({.name = "has_messages_a_fifo", .args = {"deliver", "a", "friend"}, .input = "hi\n",
                 .rows = Rows::one_more, .stored_body = "hi",
                 .prepare = [](const Fixture& fx) { make_fifo(fx.a / ".has-messages"); }});
    t.push_back({.name = "has_messages_a_link_out_of_the_home", .args = {"deliver", "a", "friend"}, .input = "hi\n",
                 .exit_code = 0, .err_has = "vell deliver: warning: the message is stored, but its marker",
                 .rows = Rows::one_more, .stored_body = "hi",
                 .prepare =
                     [](const Fixture& fx) {
                         fs::remove(fx.a / ".has-messages");
                         fs::create_symlink(fx.home / "planted", fx.a / ".has-messages");
                     },
                 .verify = [](const Fixture& fx) { EXPECT_FALSE(fs::exists(fx.home / "planted")); }});

    // Spools that are not the tool's database.
    struct BadSpool {
        const char* name;
        std::function<void(const Fixture&)> make;
        const char* deliver_err;
    };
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
             {"fifo", [](const Fixture& fx) { make_fifo(fx.a / "spool.db"); },
              "vell deliver: cannot open the spool: disk I/O error"},
             {"foreign_table",
              [](const Fixture& fx) {
                  fs::remove(fx.a / "spool.db");
                  sqlite3* db = nullptr;
                  sqlite3_open((fx.a / "spool.db").c_str(), &db);
                  sqlite3_exec(db, "CREATE TABLE messages (x); INSERT INTO messages VALUES (1)", nullptr, nullptr,
                               nullptr);
                  sqlite3_close(db);
              },
              "vell deliver: cannot store the message: table messages has no column named from_id"},
         }) {
        t.push_back({.name = std::string("spool_") + s.name + "_deliver", .args = {"deliver", "a", "friend"},
                     .input = "hi\n", .exit_code = 1, .err_has = s.deliver_err, .tree_unchanged = true,
                     .prepare = s.make});
        t.push_back({.name = std::string("spool_") + s.name + "_check", .args = {"hook-check"}, .input = check_s,
                     .err_has = "vell hook-check: ", .prepare = s.make, .verify = [](const Fixture& fx) {
                         EXPECT_TRUE(fs::exists(fx.a / ".has-messages")) << "the waiting messages stay announced";
                     }});
    }
    // Rows written by someone else, with bytes that are not text.
    check_case("stored_rows_not_utf8_or_with_nul",
               "<vell_messages>\n<message from=\"friend\">still pending</message>\n<message from=\"" + kReplacement +
                   "\">" + kReplacement + "x" + kReplacement + "</message>\n</vell_messages>",
               [](const Fixture& fx) { VellHome::insert(fx.a, "\xfe", std::string("\xff" "x\0", 3), 0); });
    check_case("stored_body_of_16_MiB",
               Bytes("<vell_messages>\n<message from=\"friend\">still pending</message>\n<message from=\"big\">",
                     kMiB16, "</message>\n</vell_messages>"),
               [](const Fixture& fx) { VellHome::insert(fx.a, "big", std::string(kMiB16, 'x'), 0); });

    // A perch the tool cannot write, and a home on a full file system.
    t.push_back({.name = "read_only_perch_deliver", .args = {"deliver", "a", "friend"}, .input = "hi\n",
                 .exit_code = 1, .err_has = "vell deliver: cannot store the message: ",
                 .place = Place::read_only_perch});
    t.push_back({.name = "read_only_perch_check", .args = {"hook-check"}, .input = check_s,
                 .err_has = "vell hook-check: cannot", .place = Place::read_only_perch});
    t.push_back({.name = "full_file_system_deliver", .args = {"deliver", "a", "friend"},
                 .input = std::string(64u << 10, 'z'), .exit_code = 1,
                 .err_has = "vell deliver: cannot store the message: database or disk is full",
                 .place = Place::full_file_system});
    t.push_back({.name = "full_file_system_check", .args = {"hook-check"}, .input = check_s,
                 .err_has = "vell hook-check: ", .place = Place::full_file_system});
    return t;
}

class HostileInput : public VellHome, public testing::WithParamInterface<HostileCase> {
protected:
    void TearDown() override {
        mount_.unmount();
        std::error_code ec;
        fs::permissions(vellery() / "a", fs::perms::owner_all, fs::perm_options::add, ec);
        VellHome::TearDown();
    }

    // Builds the fixture where the case wants it; the reason when it cannot.
    std::optional<std::string> build(Place place, Fixture& fx) {
        fx = {home_, vellery(), vellery() / "a", vellery() / "b"};
        if (place == Place::full_file_system)
            if (auto why = mount_.mount(home_, "size=1m,mode=0700")) return why;
        fs::create_directories(fx.a);
        if (place == Place::read_only_perch && ::geteuid() == 0)
            if (auto why = mount_.mount(fx.a, "size=1m,mode=0755")) return why;
        perch("a", "s");
        perch("b", "t");
        sql(fx.a, "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                  "('friend', 'handed over before', 0, 1), ('friend', 'still pending', 0, 0)");
        std::ofstream(fx.a / ".has-messages");
        if (place == Place::read_only_perch) {
            // Root writes through permissions: it gets a read-only mount instead.
            if (::geteuid() == 0 ? !mount_.remount_read_only()
                                 : ::chmod(fx.a.c_str(), 0555) != 0)
                return std::string("cannot make the perch read-only: ") + std::strerror(errno);
        }
        if (place == Place::full_file_system) {
            const int fd = ::open((home_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return std::string("cannot create the filler: ") + std::strerror(errno);
            const std::string block(4096, '\0');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            const int write_errno = errno;
            ::close(fd);
            if (write_errno != ENOSPC) return std::string("the filler did not fill the file system: ") +
                                              std::strerror(write_errno);
        }
        return std::nullopt;
    }

    TmpfsMount mount_;
};

TEST_P(HostileInput, IsRefusedOrFailsOpenAndLosesNothing) {
    const HostileCase& c = GetParam();
    Fixture fx;
    if (auto why = build(c.place, fx)) GTEST_SKIP() << why->c_str();
    if (c.prepare) c.prepare(fx);
    if (HasFatalFailure()) return;
    const auto rows_before = rows(fx.a);
    const auto spool_before = fs::is_regular_file(fx.a / "spool.db") ? read_file(fx.a / "spool.db") : "";
    const auto tree_before = tree(home_);

    const Result r = run(c.args, c.input.str());

    EXPECT_EQ(r.code, c.exit_code) << r.err;
    if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << "stderr: " << r.err.substr(0, 500);
    }
    if (c.context) {
        EXPECT_TRUE(context(r) == c.context->str()) << "handed over: " << context(r).substr(0, 500);
    } else {
        EXPECT_EQ(r.out, "");
    }

    auto rows_expected = rows_before;
    if (c.rows == Rows::pending_handed_over)
        for (auto& row : rows_expected) row.delivered = 1;
    const auto rows_after = rows(fx.a);
    if (c.rows == Rows::one_more) {
        ASSERT_EQ(rows_after.size(), rows_before.size() + 1);
        EXPECT_TRUE(rows_after.back().body == c.stored_body.str()) << testing::PrintToString(rows_after.back());
        EXPECT_EQ(rows_after.back().delivered, 0);
        rows_expected.push_back(rows_after.back());
    }
    EXPECT_EQ(rows_after, rows_expected);
    if (c.rows == Rows::unchanged && !spool_before.empty()) {
        EXPECT_TRUE(read_file(fx.a / "spool.db") == spool_before) << "the spool's bytes changed";
    }
    if (c.tree_unchanged) {
        EXPECT_EQ(tree(home_), tree_before);
    }
    if (c.verify) c.verify(fx);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(hostile_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
