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

    // True when a plain read, without the write lock, finds no pending row.
    // False when it finds one or cannot tell (no table, a read error): then
    // take_pending() decides and reports.
    bool nothing_pending();

    // Bodies of the messages already handed over, oldest first.
    std::vector<std::string> delivered_bodies(std::string& error);

    // Takes every pending message in one write transaction: expired rows are
    // purged, the rest are marked delivered and passed, in id order, to
    // `hand_over(messages, error)`, which runs while the write lock is held
    // (so a deliver at the same moment waits) and returns whether it handed
    // them over. Only then is the transaction committed. On any failure,
    // that of `hand_over` included, nothing is marked and `error` is set.
    template <class F>
    bool take_pending(std::int64_t now, std::string& error, F hand_over) {
        // EXCLUSIVE takes, before anything is read, the lock that the commit
        // needs: a deliver running at the same moment either lands before this
        // snapshot or waits until commit, and once the messages are handed over
        // no reader can make the commit fail (in rollback-journal mode a commit
        // waits for every reader to finish; IMMEDIATE would let one refuse it
        // after the messages were printed, and the next check would print them
        // again). A check that cannot get the lock hands nothing over.
        WriteTransaction write(*this, "BEGIN EXCLUSIVE", "cannot begin the delivery", error);
        if (!write.open()) return false;
        auto taken = mark_pending(now, error);
        if (!taken || !hand_over(*taken, error)) return false;  // rolled back as `write` ends
        return write.commit("cannot commit the delivery", error);
    }

private:
    // One write transaction and the turn at the spool among vell processes
    // that it runs in, with one lifetime. The constructor waits for the turn
    // and begins; the wait for the turn and SQLite's waits for its locks
    // within the transaction share one deadline. commit() commits; on every
    // other path out the destructor rolls back. Either way the turn is let go
    // only once the transaction has ended.
    class WriteTransaction {
    public:
        // Check open(): when false, `error` says why nothing was begun.
        WriteTransaction(Spool& spool, const char* begin, const char* step, std::string& error);
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;
        ~WriteTransaction() { roll_back(); }

        bool open() const { return open_; }
        // Commits; on failure rolls back and fills `error`. Either way the
        // turn is let go.
        bool commit(const char* step, std::string& error);

    private:
        void roll_back();
        void let_go();

        Spool& spool_;
        std::chrono::steady_clock::time_point deadline_;  // read by the busy handler, hence not movable
        std::optional<platform::TurnLock> turn_;
        bool open_ = false;
    };

    Spool(sqlite3* db, std::string file, std::filesystem::path perch)
        : db_(db), file_(std::move(file)), perch_(std::move(perch)) {}
    static std::optional<Spool> open(const std::filesystem::path& perch, bool create, std::string& error);
    // Within a write transaction: purges expired rows and marks the pending
    // ones delivered; returns them in id order.
    std::optional<std::vector<SpoolMessage>> mark_pending(std::int64_t now, std::string& error);
    bool insert(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error);
    bool exec(const char* sql, const char* step, std::string& error);
    std::string describe(const char* step) const;

    sqlite3* db_;
    std::string file_;  // for messages
    std::filesystem::path perch_;
};

}  // namespace vell
