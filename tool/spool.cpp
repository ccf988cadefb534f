#include "tool/spool.hpp"

#include <sqlite3.h>

#include "common/spool_schema.hpp"
#include "tool/fault.hpp"

namespace vell {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Finalizes a statement on every path out.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

std::optional<Spool> Spool::open(const std::filesystem::path& perch, bool create, std::string& error) {
    const std::filesystem::path file = perch / "spool.db";
    std::error_code ec;
    if (!create && !std::filesystem::exists(file, ec)) return std::nullopt;
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    Spool spool(db);
    if (rc != SQLITE_OK) {
        error = spool.describe("cannot open spool");
        return std::nullopt;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (create && !spool.exec(std::string(vell_common::kSpoolCreateTable).c_str(), error)) return std::nullopt;
    return spool;
}

std::optional<Spool> Spool::open_existing(const std::filesystem::path& perch, std::string& error) {
    return open(perch, false, error);
}

std::optional<Spool> Spool::open_or_create(const std::filesystem::path& perch, std::string& error) {
    return open(perch, true, error);
}

Spool::Spool(Spool&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Spool::~Spool() { sqlite3_close_v2(db_); }

std::string Spool::describe(const char* step) const {
    std::string text = step;
    text += ": ";
    text += db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    if (db_ != nullptr) text += " (code " + std::to_string(sqlite3_extended_errcode(db_)) + ")";
    return text;
}

bool Spool::exec(const char* sql, std::string& error) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = describe("spool statement failed");
        return false;
    }
    return true;
}

bool Spool::store(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error) {
    Statement st;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
                           -1, &st.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st.stmt, 1, from_id.data(), static_cast<int>(from_id.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        sqlite3_bind_text(st.stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(st.stmt, 3, now) != SQLITE_OK || sqlite3_step(st.stmt) != SQLITE_DONE) {
        error = describe("cannot store message");
        return false;
    }
    return true;
}

std::optional<std::vector<SpoolMessage>> Spool::take_pending_locked(std::int64_t now, std::string& error) {
    // IMMEDIATE takes the write lock up front, so a deliver running at the
    // same moment either lands before this snapshot or waits until commit.
    if (!exec("BEGIN IMMEDIATE", error)) return std::nullopt;
    auto fail = [&](const char* step) -> std::optional<std::vector<SpoolMessage>> {
        error = describe(step);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::nullopt;
    };

    Statement has_table;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'messages'", -1,
                           &has_table.stmt, nullptr) != SQLITE_OK)
        return fail("cannot read spool schema");
    int rc = sqlite3_step(has_table.stmt);
    if (rc == SQLITE_DONE) return std::vector<SpoolMessage>{};  // no table: nothing pending
    if (rc != SQLITE_ROW) return fail("cannot read spool schema");

    // A row expires once created_at + ttl_seconds has passed; ttl 0 never does.
    Statement purge;
    if (sqlite3_prepare_v2(db_,
                           "DELETE FROM messages WHERE delivered = 0 AND ttl_seconds > 0 "
                           "AND created_at <= ?1 - ttl_seconds",
                           -1, &purge.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(purge.stmt, 1, now) != SQLITE_OK || sqlite3_step(purge.stmt) != SQLITE_DONE)
        return fail("cannot purge expired messages");

    Statement select;
    if (sqlite3_prepare_v2(db_, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id", -1,
                           &select.stmt, nullptr) != SQLITE_OK)
        return fail("cannot read pending messages");
    std::vector<SpoolMessage> taken;
    while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
        SpoolMessage m;
        m.id = sqlite3_column_int64(select.stmt, 0);
        auto text = [&](int col) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, col));
            return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, col))) : std::string();
        };
        m.from_id = text(1);
        m.body = text(2);
        taken.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) return fail("cannot read pending messages");

    const char* mark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
    if (fault("spool-delete-instead-of-mark")) mark = "DELETE FROM messages WHERE id = ?1";
    if (fault("spool-not-marked")) mark = "SELECT ?1";
    Statement update;
    if (sqlite3_prepare_v2(db_, mark, -1, &update.stmt, nullptr) != SQLITE_OK) return fail("cannot mark delivered");
    for (const auto& m : taken) {
        if (sqlite3_bind_int64(update.stmt, 1, m.id) != SQLITE_OK) return fail("cannot mark delivered");
        rc = sqlite3_step(update.stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail("cannot mark delivered");
        sqlite3_reset(update.stmt);
    }
    if (fault("spool-requeue") && !taken.empty()) {
        if (!exec("INSERT INTO messages (from_id, body, created_at) SELECT from_id, body, created_at FROM messages "
                  "WHERE delivered = 1",
                  error)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::nullopt;
        }
    }
    return taken;
}

std::vector<std::string> Spool::delivered_bodies(std::string& error) {
    std::vector<std::string> bodies;
    Statement select;
    if (sqlite3_prepare_v2(db_, "SELECT body FROM messages WHERE delivered = 1 ORDER BY id", -1, &select.stmt,
                           nullptr) != SQLITE_OK) {
        error = describe("cannot read delivered messages");
        return bodies;
    }
    while (sqlite3_step(select.stmt) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 0));
        bodies.emplace_back(p ? p : "");
    }
    return bodies;
}

bool Spool::commit(std::string& error) {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = describe("cannot commit delivery");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

}  // namespace vell
