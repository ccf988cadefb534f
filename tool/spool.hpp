#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/platform/turn_lock.hpp"

struct sqlite3;

namespace vell {

struct SpoolMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
};

// One connection to a perch's spool.db, closed on destruction.
class Spool {
public:
    // Opens an existing spool; nullopt (and no error) when there is none.
    static std::optional<Spool> open_existing(const std::filesystem::path& perch, std::string& error);
    // Opens the spool, creating the file when missing (store() creates the
    // table).
    static std::optional<Spool> open_or_create(const std::filesystem::path& perch, std::string& error);

    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&&) = delete;
    Spool(const Spool&) = delete;
    ~Spool();

    // Stores one pending message, creating the table first when it is
    // missing, in one transaction. Returns false and fills `error` on failure.
    bool store(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error);
    // The failpoint deliver-writes-in-two-steps: puts `body` into the row
    // this connection stored last, in a transaction of its own.
    bool complete_last(const std::string& body, std::string& error);
    // The failpoint deliver-two-commits-in-one-turn: stores `start`, commits,
    // then puts `body` into that row in a second transaction, both within
    // one turn.
    bool store_in_two_commits(const std::string& from_id, const std::string& start, const std::string& body,
                              std::int64_t now, std::string& error);

    // True when a plain read, without the write lock, finds no pending row.
    // False when it finds one or cannot tell (no table, a read error): then
    // take_pending() decides and reports.
    bool nothing_pending();

    // Bodies of the messages already handed over, oldest first.
    std::vector<std::string> delivered_bodies(std::string& error);

    // Takes every pending message in one write transaction: expired rows are
    // purged, the rest are marked delivered and passed, in id order, to
    // `under_lock(messages)`, which runs while the write lock is held (so a
    // deliver at the same moment waits), and the marks are committed. The
    // messages are returned only once they are committed: whoever hands them
    // over then, hands them over at most once. On any failure nothing is
    // marked, `error` is set, and nullopt is returned.
    template <class F>
    std::optional<std::vector<SpoolMessage>> take_pending(std::int64_t now, std::string& error, F under_lock) {
        // EXCLUSIVE takes, before anything is read, the lock that the commit
        // needs: a deliver running at the same moment either lands before this
        // snapshot or waits until commit, and no reader that comes later can
        // keep the commit waiting (in rollback-journal mode a commit waits for
        // every reader to finish). A check that cannot get the lock takes
        // nothing.
        WriteTransaction write(*this, "BEGIN EXCLUSIVE", "cannot begin the delivery", busy_limit(), error);
        if (!write.open()) return std::nullopt;
        auto taken = mark_pending(now, error);
        if (!taken) return std::nullopt;  // rolled back as `write` ends
        under_lock(std::as_const(*taken));
        if (!write.commit("cannot commit the delivery", error)) return std::nullopt;
        return taken;
    }

    // Runs `f` in a write transaction of its own, with the turn and the
    // spool's write lock held, so that it never interleaves with a
    // take_pending() (the queue files of a sound choice are written so).
    // False, with `error` set, when the transaction could not begin or
    // commit or `f` returned false.
    template <class F>
    bool in_write_transaction(const char* step, std::string& error, F f) {
        WriteTransaction write(*this, "BEGIN IMMEDIATE", step, busy_limit(), error);
        if (!write.open() || !f(error)) return false;
        return write.commit(step, error);
    }

    // Marks `messages`, taken by take_pending() but not handed over after
    // all, pending again, in a write transaction of its own. It waits for its
    // turn and the spool's locks far longer than any other write (30 s, as
    // against 5 s): until it commits, the messages are marked delivered and
    // nobody else will hand them over. An error that may pass (an I/O error,
    // a full disk, a file that could not be opened) is tried again after a
    // short pause, within the same deadline. Returns false and fills `error`
    // when it failed: the deadline passed, or an error that does not pass (a
    // read-only or corrupt spool, the turn refused).
    bool put_back(const std::vector<SpoolMessage>& messages, std::string& error);

    // How long a write waits for its turn and its locks, and a read for
    // SQLite's lock: 5 s (a test may set another in the faulty build).
    static std::chrono::milliseconds busy_limit();
    // How long a put-back waits: 30 s (likewise).
    static std::chrono::milliseconds put_back_limit();

private:
    // One write transaction and the turn at the spool among vell processes
    // that it runs in. The constructor waits for the turn and begins; the
    // wait for the turn and SQLite's waits for its locks within the
    // transaction share one deadline. commit() commits; on every other path
    // out the transaction rolls back as it ends. Its two owners are declared
    // in the order that ends the transaction before the turn is let go.
    class WriteTransaction {
    public:
        // Check open(): when false, `error` says why nothing was begun.
        // `limit` is how long the turn and the locks are waited for, in all.
        WriteTransaction(Spool& spool, const char* begin, const char* step, std::chrono::milliseconds limit,
                         std::string& error)
            : WriteTransaction(spool, begin, step, limit, std::chrono::steady_clock::now() + limit, error) {}
        // The same with the deadline given (a try again of an earlier one):
        // `limit` is what a refusal says was waited for.
        WriteTransaction(Spool& spool, const char* begin, const char* step, std::chrono::milliseconds limit,
                         std::chrono::steady_clock::time_point deadline, std::string& error);

        bool open() const { return sql_.open(); }
        // Whether the turn came (when not open(), SQLite then refused the begin).
        bool has_turn() const { return turn_.has_value(); }
        // Commits; on failure fills `error` (the transaction then rolls back
        // as it ends).
        bool commit(const char* step, std::string& error);

    private:
        // The turn, or nullopt and `error` saying why it did not come.
        std::optional<platform::TurnLock> take_turn(const char* step, std::string& error) const;

        // A transaction begun on a connection, whose busy handler waits for
        // SQLite's locks until the deadline meanwhile: rolls back as it ends
        // unless committed, and gives the connection back its handler for
        // plain reads.
        class Begun {
        public:
            Begun() = default;
            Begun(const Begun&) = delete;
            Begun& operator=(const Begun&) = delete;
            ~Begun() { end(); }

            // Runs `begin` (BEGIN ...); false when it failed.
            bool start(sqlite3* db, const char* begin, std::chrono::steady_clock::time_point* deadline);
            bool commit();
            bool open() const { return db_ != nullptr; }

        private:
            void end();
            sqlite3* db_ = nullptr;  // while the transaction is under way
        };

        Spool& spool_;
        std::chrono::milliseconds limit_;
        std::chrono::steady_clock::time_point deadline_;  // read by the busy handler, hence not movable
        std::optional<platform::TurnLock> turn_;
        Begun sql_;  // declared after `turn_`, so it ends first
    };

    Spool(sqlite3* db, std::string file, std::filesystem::path perch)
        : db_(db), file_(std::move(file)), perch_(std::move(perch)) {}
    static std::optional<Spool> open(const std::filesystem::path& perch, bool create, std::string& error);
    // Within a write transaction: purges expired rows and marks the pending
    // ones delivered; returns them in id order.
    std::optional<std::vector<SpoolMessage>> mark_pending(std::int64_t now, std::string& error);
    // One try of put_back() until `deadline`; `may_pass` says whether the
    // error it failed with may pass.
    bool put_back_once(const std::vector<SpoolMessage>& messages, std::chrono::milliseconds limit,
                       std::chrono::steady_clock::time_point deadline, bool& may_pass, std::string& error);
    bool insert(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error);
    bool exec(const char* sql, const char* step, std::string& error);
    // The failed step with SQLite's error; a busy lock is said to have been
    // waited out for `limit` (the busy limit unless given).
    std::string describe(const char* step) const;
    std::string describe(const char* step, std::chrono::milliseconds limit) const;

    sqlite3* db_;
    std::string file_;  // for messages
    std::filesystem::path perch_;
};

}  // namespace vell
