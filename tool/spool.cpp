#include "tool/spool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "common/path_text.hpp"
#include "common/spool_schema.hpp"
#include "tool/fault.hpp"
#include "tool/text.hpp"

namespace vell {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// A put-back that gives up loses its messages, so it waits out a lock held
// six times the busy limit; and yet it ends, in good time for a host that
// ends a hook of its own after a minute.
constexpr int kPutBackTimeoutMs = 30000;

using Clock = std::chrono::steady_clock;

// Waits out another connection's lock for up to the busy limit, or, when
// `deadline` points at one, until the deadline of the write transaction
// under way. SQLite's own timeout handler sleeps longer and longer between
// tries, up to 100 ms, so a waiter keeps missing the short moments the lock
// is free; this one tries again after a short random pause (vell's own
// processes do not meet here: they take turns, see WriteTransaction).
// `count` is 0 on the first call for each lock.
int wait_for_lock(void* deadline, int count) {
    thread_local Clock::time_point since;
    thread_local std::minstd_rand pause(std::random_device{}());
    const auto now = Clock::now();
    if (count == 0) since = now;
    const auto limit =
        deadline != nullptr ? *static_cast<const Clock::time_point*>(deadline) : since + Spool::busy_limit();
    if (now >= limit) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200 + pause() % 1800));
    return 1;
}

// Finalizes a statement on every path out.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

std::chrono::milliseconds Spool::busy_limit() {
    return std::chrono::milliseconds(test_setting("VELL_TURN_LIMIT_MS").value_or(kBusyTimeoutMs));
}

std::chrono::milliseconds Spool::put_back_limit() {
    return std::chrono::milliseconds(test_setting("VELL_PUT_BACK_LIMIT_MS").value_or(kPutBackTimeoutMs));
}

std::optional<Spool> Spool::open(const std::filesystem::path& perch, bool create, std::string& error) {
    const std::filesystem::path file = perch / "spool.db";
    std::error_code ec;
    if (!create && !std::filesystem::exists(file, ec)) return std::nullopt;
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const std::string file_text = vell_common::path_to_utf8(file);  // SQLite takes UTF-8 on every system
    int rc = sqlite3_open_v2(file_text.c_str(), &db, flags, nullptr);
    Spool spool(db, file_text, perch);
    if (rc != SQLITE_OK) {
        error = spool.describe("cannot open the spool");
        return std::nullopt;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, wait_for_lock, nullptr);
    return spool;
}

std::optional<Spool> Spool::open_existing(const std::filesystem::path& perch, std::string& error) {
    return open(perch, false, error);
}

std::optional<Spool> Spool::open_or_create(const std::filesystem::path& perch, std::string& error) {
    return open(perch, true, error);
}

Spool::Spool(Spool&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), file_(std::move(other.file_)), perch_(std::move(other.perch_)) {}

Spool::~Spool() { sqlite3_close_v2(db_); }

// vell's own processes take turns at the spool's write transactions (apart
// from SQLite's locks on the file, which still order every connection).
// Waiting on SQLite's lock alone means polling it; under load the pollers
// keep missing the moments it is free, newcomers overtake them, and a deliver
// could be refused after the busy limit although the spool was never held
// for long. A waiter for the turn is let in when the holder is done.
Spool::WriteTransaction::WriteTransaction(Spool& spool, const char* begin, const char* step,
                                          std::chrono::milliseconds limit, Clock::time_point deadline,
                                          std::string& error)
    : spool_(spool), limit_(limit), deadline_(deadline), turn_(take_turn(step, error)) {
    if (!turn_) return;
    pause_point("holding-turn");
    if (!sql_.start(spool_.db_, begin, &deadline_)) error = spool_.describe(step, limit_);
}

std::optional<platform::TurnLock> Spool::WriteTransaction::take_turn(const char* step, std::string& error) const {
    bool timed_out = false;
    std::string why;
    auto turn = platform::TurnLock::take(spool_.perch_, deadline_, timed_out, why);
    if (!turn)
        error = std::string(step) + ": " +
                (timed_out ? "the spool stayed locked by another vell process for longer than " +
                                 std::to_string(limit_.count()) + " ms (spool " + quote_text(spool_.file_) + ")"
                           : why);
    return turn;
}

bool Spool::WriteTransaction::commit(const char* step, std::string& error) {
    if (sql_.commit()) return true;
    error = spool_.describe(step, limit_);
    return false;
}

bool Spool::WriteTransaction::Begun::start(sqlite3* db, const char* begin, Clock::time_point* deadline) {
    sqlite3_busy_handler(db, wait_for_lock, deadline);
    if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_busy_handler(db, wait_for_lock, nullptr);
        return false;
    }
    db_ = db;
    return true;
}

bool Spool::WriteTransaction::Begun::commit() {
    // As an fsync that fails would: SQLite turns the COMMIT into a rollback.
    if (fault("commit-fails")) sqlite3_commit_hook(db_, [](void*) { return 1; }, nullptr);
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;  // rolled back in end()
    sqlite3_busy_handler(db_, wait_for_lock, nullptr);
    db_ = nullptr;
    return true;
}

void Spool::WriteTransaction::Begun::end() {
    if (db_ == nullptr) return;
    pause_point("rolling-back");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_busy_handler(db_, wait_for_lock, nullptr);
    db_ = nullptr;
}

std::string Spool::describe(const char* step) const { return describe(step, busy_limit()); }

std::string Spool::describe(const char* step, std::chrono::milliseconds limit) const {
    std::string text = step;
    text += ": ";
    if (db_ == nullptr) return text + "out of memory (spool " + quote_text(file_) + ")";
    const int code = sqlite3_extended_errcode(db_);
    if ((code & 0xFF) == SQLITE_BUSY)
        text += "the spool stayed locked by another connection for longer than " +
                std::to_string(limit.count()) + " ms: ";
    text += sqlite3_errmsg(db_);
    text += " (code " + std::to_string(code) + "; spool " + quote_text(file_) + ")";
    return text;
}

bool Spool::exec(const char* sql, const char* step, std::string& error) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = describe(step);
        return false;
    }
    return true;
}

bool Spool::store(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error) {
    // The table, when missing, and the row go in one transaction: one commit,
    // so one round of syncs, for the first message to a perch as for any other.
    WriteTransaction write(*this, "BEGIN IMMEDIATE", "cannot store the message", busy_limit(), error);
    if (!write.open()) return false;
    if (!exec(std::string(vell_common::kSpoolCreateTable).c_str(), "cannot create the messages table", error) ||
        !insert(from_id, body, now, error))
        return false;  // rolled back as `write` ends
    return write.commit("cannot commit the message", error);
}

bool Spool::complete_last(const std::string& body, std::string& error) {
    WriteTransaction write(*this, "BEGIN IMMEDIATE", "cannot store the message", busy_limit(), error);
    if (!write.open()) return false;
    Statement st;
    if (sqlite3_prepare_v2(db_, "UPDATE messages SET body = ?1 WHERE id = last_insert_rowid()", -1,
                           &st.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st.stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(st.stmt) != SQLITE_DONE) {
        error = describe("cannot store the message");
        return false;
    }
    return write.commit("cannot commit the message", error);
}

bool Spool::store_in_two_commits(const std::string& from_id, const std::string& start, const std::string& body,
                                 std::int64_t now, std::string& error) {
    WriteTransaction write(*this, "BEGIN IMMEDIATE", "cannot store the message", busy_limit(), error);
    if (!write.open()) return false;
    if (!exec(std::string(vell_common::kSpoolCreateTable).c_str(), "cannot create the messages table", error) ||
        !insert(from_id, start, now, error) ||
        !exec("COMMIT; BEGIN IMMEDIATE", "cannot commit the message", error))
        return false;
    Statement st;
    if (sqlite3_prepare_v2(db_, "UPDATE messages SET body = ?1 WHERE id = last_insert_rowid()", -1, &st.stmt,
                           nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st.stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(st.stmt) != SQLITE_DONE) {
        error = describe("cannot store the message");
        return false;
    }
    return write.commit("cannot commit the message", error);
}

bool Spool::nothing_pending() {
    Statement probe;
    const char* sql = fault("check-hands-over-again") ? "SELECT 1 FROM messages LIMIT 1"
                                                      : "SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1";
    if (sqlite3_prepare_v2(db_, sql, -1, &probe.stmt, nullptr) != SQLITE_OK)
        return false;
    return sqlite3_step(probe.stmt) == SQLITE_DONE;
}

bool Spool::insert(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error) {
    Statement st;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
                           -1, &st.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st.stmt, 1, from_id.data(), static_cast<int>(from_id.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        sqlite3_bind_text(st.stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(st.stmt, 3, now) != SQLITE_OK || sqlite3_step(st.stmt) != SQLITE_DONE) {
        error = describe("cannot store the message");
        return false;
    }
    return true;
}

std::optional<std::vector<SpoolMessage>> Spool::mark_pending(std::int64_t now, std::string& error) {
    auto fail = [&](const char* step) -> std::optional<std::vector<SpoolMessage>> {
        error = describe(step);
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
    // With the sound choice of stamps in milliseconds, a stamp of 10^11 or
    // more (in seconds, past the year 5000; in milliseconds, since 1973) is
    // read as milliseconds, a smaller one as seconds.
    Statement purge;
    if (sqlite3_prepare_v2(db_,
                           choice("created-at-milliseconds")
                               ? "DELETE FROM messages WHERE ttl_seconds > 0 AND delivered = 0 AND (CASE WHEN "
                                 "created_at >= 100000000000 THEN created_at / 1000 ELSE created_at END) <= "
                                 "?1 - ttl_seconds"
                               : "DELETE FROM messages WHERE delivered = 0 AND ttl_seconds > 0 "
                                 "AND created_at <= ?1 - ttl_seconds",
                           -1, &purge.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(purge.stmt, 1, fault("expiry-ignored") ? 0 : now) != SQLITE_OK ||
        sqlite3_step(purge.stmt) != SQLITE_DONE)
        return fail("cannot purge expired messages");

    // Faulty: a row stamped later than now is marked delivered unseen.
    if (fault("check-hides-future-rows") &&
        !exec(("UPDATE messages SET delivered = 1 WHERE delivered = 0 AND created_at > " + std::to_string(now)).c_str(),
              "cannot mark delivered", error))
        return std::nullopt;
    Statement select;
    const char* pending = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id";
    if (fault("check-hands-over-again")) pending = "SELECT id, from_id, body FROM messages ORDER BY id";
    if (sqlite3_prepare_v2(db_, pending, -1, &select.stmt, nullptr) != SQLITE_OK)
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
                  "cannot requeue", error))
            return std::nullopt;
    }
    return taken;
}

// A put-back that gives up loses its messages, so it tries again after an
// error that may pass: SQLite's I/O errors (a read, write or sync the system
// failed: EIO), a full disk or quota, a journal that could not be opened, a
// lock met. The pause between tries grows from 10 ms to 1 s.
bool Spool::put_back(const std::vector<SpoolMessage>& messages, std::string& error) {
    const auto limit = put_back_limit();
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(10);
    for (int tries = 1;; ++tries) {
        bool may_pass = false;
        if (put_back_once(messages, limit, deadline, may_pass, error)) return true;
        const auto now = Clock::now();
        if (!may_pass || now >= deadline) {
            if (tries > 1)
                error += " (tried " + std::to_string(tries) + " times within " + std::to_string(limit.count()) +
                         " ms)";
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

bool Spool::put_back_once(const std::vector<SpoolMessage>& messages, std::chrono::milliseconds limit,
                          Clock::time_point deadline, bool& may_pass, std::string& error) {
    const char* step = "cannot put the messages back to pending";
    auto failed = [&](const char* what) {
        const int code = sqlite3_extended_errcode(db_) & 0xFF;
        may_pass = code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN || code == SQLITE_BUSY ||
                   code == SQLITE_LOCKED || code == SQLITE_PROTOCOL;
        error = describe(what, limit);
        return false;
    };
    WriteTransaction write(*this, "BEGIN IMMEDIATE", step, limit, deadline, error);
    if (!write.open()) return write.has_turn() ? failed(step) : false;
    Statement update;
    if (sqlite3_prepare_v2(db_, "UPDATE messages SET delivered = 0 WHERE id = ?1", -1, &update.stmt, nullptr) !=
        SQLITE_OK)
        return failed(step);
    for (const auto& m : messages) {
        if (sqlite3_bind_int64(update.stmt, 1, m.id) != SQLITE_OK || sqlite3_step(update.stmt) != SQLITE_DONE)
            return failed(step);  // rolled back as `write` ends
        sqlite3_reset(update.stmt);
    }
    if (write.commit("cannot commit putting the messages back to pending", error)) return true;
    return failed("cannot commit putting the messages back to pending");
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
        bodies.emplace_back(p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, 0)))
                              : std::string());
    }
    return bodies;
}

}  // namespace vell
