/*
 * Checks the spool helpers against a real SQLite file. Each case starts with a fixture home and
 * perch of its own, usually seeds rows through a helper that works on a separate connection, then
 * opens the database itself to read back what was stored. Row values, the table definition and
 * failure texts are compared with literals, so a change to the schema or the wording shows up
 * here.
 */
#include "tests/support/spool.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "runner/check.hpp"
#include "tests/support/fixture.hpp"

namespace vell_testing {
namespace {

// A fatal assertion in a helper returns from the helper only: the calling case is marked failed
// but runs on past this call.
void exec(const SpoolConnection& c, const char* sql) {
    ASSERT_EQ(sqlite3_exec(c.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c.get());
}

// Gives the message of the TestFailure that `step` raises. Other exception types pass through, and
// a step that raises nothing yields a text that matches no expected message.
std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const runner::TestFailure& f) {
        return f.message();
    }
    return "(no failure)";
}

class Spool : public testing::Test {
protected:
    // Must stay declared before perch_: members are initialised in declaration order, and the
    // perch is made inside this home.
    FixtureHome home_ = create_fixture_home();
    fs::path perch_ = create_perch(home_.path(), "agent", "session");
};

TEST_F(Spool, SeedingCreatesTheTableAndOnePendingRow) {
    // Establishes that whatever is found below was created by the seeding.
    ASSERT_FALSE(fs::exists(perch_ / "spool.db"));
    // Values that differ from each other and need 64 bits show each column
    // bound to its own parameter.
    seed_spool_message(perch_, "friend", "Hello from integration test", 4102444800123, 86400);
    SpoolConnection c = open_spool(perch_);
    EXPECT_EQ(count_spool_messages(c, false), 1);
    EXPECT_EQ(count_spool_messages(c, true), 0);

    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c.get(), "SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 1);
    // The text pointer belongs to the statement, so it is compared before sqlite3_finalize frees
    // it.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "friend");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "Hello from integration test");
    EXPECT_EQ(sqlite3_column_int64(st, 3), 4102444800123);
    EXPECT_EQ(sqlite3_column_int64(st, 4), 86400);
    EXPECT_EQ(sqlite3_column_int64(st, 5), 0);
    sqlite3_finalize(st);
}

TEST_F(Spool, StoredDefinitionIsTheStatementText) {
    seed_spool_message(perch_, "f", "b", 0, 0);
    SpoolConnection c = open_spool(perch_);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c.get(), "SELECT sql FROM sqlite_schema WHERE name = 'messages'", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // SQLite drops "IF NOT EXISTS" from what it keeps; the rest is verbatim.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
              "CREATE TABLE messages (\n"
              "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            from_id TEXT NOT NULL,\n"
              "            body TEXT NOT NULL,\n"
              "            created_at INTEGER NOT NULL,\n"
              "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
              "            delivered INTEGER NOT NULL DEFAULT 0\n"
              "        )");
    sqlite3_finalize(st);
}

TEST_F(Spool, SeedingKeepsExistingRows) {
    seed_spool_message(perch_, "a", "one", 0, 0);
    {
        // The inner scope closes this connection before the next seeding opens its own.
        SpoolConnection c = open_spool(perch_);
        // Moves the first row into the other count, so the final 1 and 1 prove that it survived
        // with its state.
        exec(c, "UPDATE messages SET delivered = 1");
    }
    seed_spool_message(perch_, "b", "two", 5, 7);
    SpoolConnection c = open_spool(perch_);
    EXPECT_EQ(count_spool_messages(c, true), 1);
    EXPECT_EQ(count_spool_messages(c, false), 1);
}

TEST_F(Spool, CountsIgnoreOtherDeliveredValuesAndAnEmptyTableCountsZero) {
    seed_spool_message(perch_, "a", "one", 0, 0);
    SpoolConnection c = open_spool(perch_);
    exec(c, "DELETE FROM messages");
    EXPECT_EQ(count_spool_messages(c, true), 0);
    EXPECT_EQ(count_spool_messages(c, false), 0);
    // delivered = 2 is neither state, so both counts stay 0 although the table holds one row;
    // ttl_seconds falls back to its default.
    exec(c, "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('x', 'y', 0, 2)");
    EXPECT_EQ(count_spool_messages(c, true), 0);
    EXPECT_EQ(count_spool_messages(c, false), 0);
}

TEST_F(Spool, FailuresCarrySqlitesCodeAndMessage) {
    // SQLite creates a missing file but not a missing directory, so this open fails.
    EXPECT_EQ(failure_of([&] { open_spool(perch_ / "missing-dir"); }),
              "failed to open spool " + (perch_ / "missing-dir" / "spool.db").string() +
                  ": unable to open database file (code 14)");
    SpoolConnection c = open_spool(perch_);  // creates an empty database
    EXPECT_EQ(failure_of([&] { count_spool_messages(c, true); }),
              "failed to count spool messages: no such table: messages (code 1)");
}

}  // namespace
}  // namespace vell_testing
