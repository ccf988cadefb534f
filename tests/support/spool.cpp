/*
 * Reaches a perch's spool.db directly through SQLite, so that a case can put message rows there
 * before the tool runs and count them afterwards. Seeding opens a connection, creates the table,
 * inserts the rows in one transaction and, once that has committed, reports them to the home's run
 * log. Counting runs on a connection the caller holds, or on a read-only one opened for a single
 * look. Each SQLite failure handled here ends in runner::fail_setup, with the step that failed and
 * SQLite's code.
 */
#include "tests/support/spool.hpp"

#include <sqlite3.h>
#include <string>

#include "common/spool_schema.hpp"
#include "common/path_text.hpp"
#include "runner/check.hpp"
#include "tests/support/run_log.hpp"

namespace vell_testing {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 (read and write) + 0x4 (create) + 0x40 (URI names) + 0x8000 (no mutex) = 0x8046. Without
// SQLite's own mutex, a connection must not be used by two threads at once.
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

// "<step>: <SQLite's message> (code <extended result code>)"
[[noreturn]] void fail_sqlite(std::string_view step, sqlite3* db, int rc) {
    // The handle is null when SQLite could not allocate one; the text and code then come from `rc`
    // alone. Otherwise both are read from the handle, so no other call on it may come between the
    // failure and this one.
    std::string error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    error += " (code " + std::to_string(code) + ")";
    runner::fail_setup(step, error);
}

// Owns one prepared statement. When preparing fails SQLite leaves stmt_ null, so there is nothing
// to finalize.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql, std::string_view step) {
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) fail_sqlite(step, db, rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

    // Statements are checked for the number of values they will be given.
    void expect_parameters(int count, std::string_view step) const {
        // SQLite treats a parameter that was never bound as NULL without complaint, so a mismatch
        // has to be caught here.
        const int actual = sqlite3_bind_parameter_count(stmt_);
        if (actual != count) {
            runner::fail_setup(step, "statement has " + std::to_string(actual) + " parameters, " +
                                         std::to_string(count) + " values supplied");
        }
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SpoolConnection::~SpoolConnection() { sqlite3_close_v2(db_); }

SpoolConnection open_spool(const std::filesystem::path& perch) {
    const std::string file = vell_common::path_to_utf8(perch / "spool.db");  // SQLite takes UTF-8
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, kOpenFlags, nullptr);
    SpoolConnection connection(db);  // closes even a handle whose open failed
    if (rc != SQLITE_OK) fail_sqlite("failed to open spool " + file, db, rc);
    // From here on `rc` carries extended codes; SQLITE_OK, SQLITE_ROW and SQLITE_DONE keep their
    // values, so the comparisons still hold.
    sqlite3_extended_result_codes(db, 1);
    // A lock held by another connection is waited for, up to 5000 ms, before a call reports busy.
    rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc != SQLITE_OK) fail_sqlite("failed to set the spool busy timeout", db, rc);
    return connection;
}

void seed_spool_message(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                        std::int64_t created_at, std::int64_t ttl_seconds) {
    seed_spool_messages(perch, {{std::string(from_id), std::string(body), created_at, ttl_seconds}});
}

void seed_spool_messages(const std::filesystem::path& perch, const std::vector<SeededRow>& rows) {
    SpoolConnection connection = open_spool(perch);
    sqlite3* db = connection.get();
    // The spool lives in a throw-away home: what is seeded only has to be
    // visible to the tool started next, which the page cache gives, not to
    // survive a power cut. Without the syncs of the two commits below the
    // seeding takes a fraction of its time.
    int rc = sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_sqlite("failed to set up the spool for seeding", db, rc);
    const std::string create(vell_common::kSpoolCreateTable);
    rc = sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_sqlite("failed to create the messages table", db, rc);

    const std::string_view step = "failed to insert the spool message";
    // One transaction for all rows: a failure before COMMIT leaves none of them in the spool,
    // since closing the connection rolls back.
    rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_sqlite(step, db, rc);
    Statement insert(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)",
                     step);
    insert.expect_parameters(4, step);
    for (const SeededRow& row : rows) {
        const std::string& from_id = row.from_id;
        const std::string& body = row.body;
        // The chain stops at the first bind that fails, with its code in `rc`. Lengths are passed
        // in bytes, so a zero byte inside a body is kept, and an empty string is bound as empty
        // text, not NULL.
        if ((rc = sqlite3_bind_text(insert.get(), 1, from_id.data(), static_cast<int>(from_id.size()),
                                    SQLITE_TRANSIENT)) != SQLITE_OK ||
            (rc = sqlite3_bind_text(insert.get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT)) !=
                SQLITE_OK ||
            (rc = sqlite3_bind_int64(insert.get(), 3, row.created_at)) != SQLITE_OK ||
            (rc = sqlite3_bind_int64(insert.get(), 4, row.ttl_seconds)) != SQLITE_OK)
            fail_sqlite(step, db, rc);
        rc = sqlite3_step(insert.get());
        if (rc != SQLITE_DONE) fail_sqlite(step, db, rc);
        // A statement must be reset before it can be bound again; the old values stay until the
        // next row overwrites all four.
        sqlite3_reset(insert.get());
    }
    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_sqlite(step, db, rc);
    // A row seeded between two runs is seeded again by the home's repro script.
    if (const auto log = find_run_log(perch))
        for (const SeededRow& row : rows) log->row_seeded(perch, row.from_id, row.body, row.created_at, row.ttl_seconds);
}

std::int64_t count_spool_messages(const SpoolConnection& connection, bool delivered) {
    sqlite3* db = connection.get();
    const std::string_view sql = delivered ? "SELECT COUNT(*) FROM messages WHERE delivered = 1"
                                           : "SELECT COUNT(*) FROM messages WHERE delivered = 0";
    const std::string_view step = "failed to count spool messages";
    Statement count(db, sql, step);
    count.expect_parameters(0, step);
    int rc = sqlite3_step(count.get());
    // COUNT(*) yields a row even for an empty table. SQLITE_DONE gets its own message because it
    // is not an error SQLite would describe.
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_DONE) runner::fail_setup(step, "the count query returned no row");
        fail_sqlite(step, db, rc);
    }
    // sqlite3_column_int64 would quietly convert another type, NULL to 0 for instance.
    if (sqlite3_column_type(count.get(), 0) != SQLITE_INTEGER)
        runner::fail_setup(step, "the count is not an integer");
    return sqlite3_column_int64(count.get(), 0);
}

// Nothing when the file or its messages table does not exist, which differs from a table without
// rows, {0, 0}. With two delivered rows and one undelivered the result is {2, 1}.
std::optional<SpoolRowCounts> spool_row_counts(const std::filesystem::path& perch) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(perch / "spool.db", ec)) return std::nullopt;
    const std::string file = vell_common::path_to_utf8(perch / "spool.db");
    sqlite3* db = nullptr;
    // Opened without the create flag, so a file that vanished after the check above is an error,
    // not a new empty database.
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    SpoolConnection connection(db);
    if (rc != SQLITE_OK) fail_sqlite("failed to open spool " + file + " to read", db, rc);
    sqlite3_extended_result_codes(db, 1);
    rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc != SQLITE_OK) fail_sqlite("failed to set the spool busy timeout", db, rc);
    const std::string_view step = "failed to look for the messages table";
    Statement table(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'", step);
    rc = sqlite3_step(table.get());
    if (rc != SQLITE_ROW) fail_sqlite(step, db, rc);
    // Checked first because preparing a count on a table that does not exist would fail the setup.
    if (sqlite3_column_int64(table.get(), 0) == 0) return std::nullopt;
    return SpoolRowCounts{count_spool_messages(connection, true), count_spool_messages(connection, false)};
}

}  // namespace vell_testing
