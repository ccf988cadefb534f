#pragma once
// The hostile-input table's row type and the run of one row, shared by the
// rows every system has (hostile_input_test.cpp) and those that need FIFOs,
// links and mounts (hostile_input_posix_test.cpp).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"
#include "tool/test_home.hpp"

namespace vell_tool_testing {

inline constexpr std::size_t kMiB16 = 16u << 20;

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
inline const std::string kReplacement = "\xEF\xBF\xBD";
inline const std::string kPendingContext =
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

// How Windows refuses what is an ordinary name elsewhere: this exit code and
// this part of stderr, no output, and nothing changed in the home.
struct Refusal {
    int exit_code = 1;
    std::string err_has = {};
};

struct HostileCase {
    std::string name = {};
    std::vector<std::string> args = {};
    Bytes input = {};
    int exit_code = 0;
    std::string err_has = {};           // a part of stderr; empty: stderr is empty
    std::optional<Bytes> context = {};  // the messages handed over; nullopt: no output at all
    Rows rows = Rows::unchanged;
    Bytes stored_body = {};  // the new row's body, for Rows::one_more
    bool tree_unchanged = false;
    std::function<void(const Fixture&)> prepare = {};
    std::function<void(const Fixture&)> verify = {};
    Place place = Place::temp_dir;
    std::optional<Refusal> windows = {};  // on Windows instead of all the above
};

inline void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

inline void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class HostileInputRun : public VellHome {
protected:
    // Where a subclass puts the home elsewhere than a temporary directory:
    // called before the perches are made and after the spool and marker are
    // in place. The reason when it cannot.
    virtual std::optional<std::string> before_perches(Place, const Fixture&) { return std::nullopt; }
    virtual std::optional<std::string> after_perches(Place, const Fixture&) { return std::nullopt; }

    // Builds the fixture where the case wants it; the reason when it cannot.
    std::optional<std::string> build(Place place, Fixture& fx) {
        fx = {home_, vellery(), vellery() / "a", vellery() / "b"};
        if (auto why = before_perches(place, fx)) return why;
        fs::create_directories(fx.a);
        perch("a", "s");
        perch("b", "t");
        sql(fx.a, "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                  "('friend', 'handed over before', 0, 1), ('friend', 'still pending', 0, 0)");
        std::ofstream(fx.a / ".has-messages");
        return after_perches(place, fx);
    }

    void run_case(HostileCase c) {
        using vell_common::testing::read_file;
        using vell_common::testing::tree;
        if (kOnWindows && c.windows) {
            c.exit_code = c.windows->exit_code;
            c.err_has = c.windows->err_has;
            c.context.reset();
            c.rows = Rows::unchanged;
            c.tree_unchanged = true;
            c.verify = nullptr;
        }
        Fixture fx;
        if (auto why = build(c.place, fx)) GTEST_SKIP() << why->c_str();
        if (c.prepare) c.prepare(fx);
        if (testing::Test::HasFatalFailure()) return;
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
};

}  // namespace vell_tool_testing
