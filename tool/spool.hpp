#pragma once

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
        auto taken = take_pending_locked(now, error);
        if (!taken) return false;
        if (!hand_over(*taken, error)) {
            rollback();
            return false;
        }
        return commit("cannot commit the delivery", error);
    }

private:
    Spool(sqlite3* db, std::string file, std::filesystem::path perch)
        : db_(db), file_(std::move(file)), perch_(std::move(perch)) {}
    // Waits, at most the busy limit, for this process's turn at the spool
    // among vell processes; false with `error` set when it did not come.
    bool take_turn(const char* step, std::string& error);
    void end_turn();
    static std::optional<Spool> open(const std::filesystem::path& perch, bool create, std::string& error);
    std::optional<std::vector<SpoolMessage>> take_pending_locked(std::int64_t now, std::string& error);
    bool insert(const std::string& from_id, const std::string& body, std::int64_t now, std::string& error);
    bool commit(const char* step, std::string& error);
    void rollback();
    bool exec(const char* sql, const char* step, std::string& error);
    std::string describe(const char* step) const;

    sqlite3* db_;
    std::string file_;  // for messages
    std::filesystem::path perch_;
    std::optional<platform::TurnLock> turn_;  // held during a write transaction
};

}  // namespace vell
