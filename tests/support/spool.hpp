#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

struct sqlite3;

namespace vell_testing {

// One connection to a perch's spool.db; closed when dropped.
class SpoolConnection {
public:
    explicit SpoolConnection(sqlite3* db) : db_(db) {}
    SpoolConnection(SpoolConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SpoolConnection& operator=(SpoolConnection&&) = delete;
    SpoolConnection(const SpoolConnection&) = delete;
    ~SpoolConnection();

    sqlite3* get() const { return db_; }

private:
    sqlite3* db_;
};

// Opens (creating when missing) spool.db in `perch`: read-write, create,
// URI names, no per-connection mutex; extended result codes; busy timeout
// 5000 ms. Every failure here ends the test as a setup failure carrying
// SQLite's code and message.
SpoolConnection open_spool(const std::filesystem::path& perch);

// Creates spool.db and its messages table when missing and inserts one
// pending message, on a connection of its own that is closed on every path
// out, so no lock is held when the tool runs. Raises a setup failure with
// SQLite's code and message when a step fails.
void seed_spool_message(const std::filesystem::path& perch, std::string_view from_id, std::string_view body,
                        std::int64_t created_at, std::int64_t ttl_seconds);

// A pending message to seed.
struct SeededRow {
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    std::int64_t ttl_seconds = 0;
};
// Seeds `rows` as seed_spool_message does, all in one transaction.
void seed_spool_messages(const std::filesystem::path& perch, const std::vector<SeededRow>& rows);

// Counts delivered (true) or pending (false) rows on `connection`. Raises a
// setup failure with SQLite's code and message when the count cannot be read.
std::int64_t count_spool_messages(const SpoolConnection& connection, bool delivered);

// The rows of a perch's spool by state, delivered (1) and pending (0), read
// on a read-only connection that creates nothing: nullopt when there is no
// spool.db or it holds no messages table. Raises a setup failure with
// SQLite's code and message when the file is there but cannot be read.
struct SpoolRowCounts {
    std::int64_t delivered = 0;
    std::int64_t pending = 0;
};
std::optional<SpoolRowCounts> spool_row_counts(const std::filesystem::path& perch);

}  // namespace vell_testing
