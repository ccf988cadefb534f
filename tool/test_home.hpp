#pragma once
// The tool's own tests run it as a child process against a temporary
// companion home, as the agent host would run it.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/build_paths.hpp"
#include "common/spool_schema.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "tool/testing/held_turn.hpp"

namespace vell_tool_testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// A path as UTF-8 text, the form the tool, SQLite and the process facility
// take on every system.
inline std::string u8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

struct Result {
    std::string out;
    std::string err;
    int code = -1;
};

// One row of a spool, as stored.
struct Row {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t delivered = 0;
    bool operator==(const Row&) const = default;
};

inline void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.id << ", " << testing::PrintToString(r.from_id) << ", "
        << testing::PrintToString(r.body.size() > 80 ? r.body.substr(0, 80) + "..." : r.body) << ", delivered "
        << r.delivered << "}";
}

// A run of the tool started in the background, its outputs collected on a
// thread of its own, so that a test can wait for one of its pause points
// (fault.hpp) or for its end, with a guard against a run that never ends.
class BackgroundRun {
public:
    BackgroundRun(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                  const runner::platform::EnvOverrides& env) {
        auto child = runner::platform::ChildProcess::spawn(program, args, env);
        EXPECT_TRUE(child.ok());
        if (!child.ok()) return;
        child_.emplace(std::move(child.value()));
        pid_ = child_->pid();
        (void)child_->write_stdin(input);
        child_->close_stdin();
        result_ = std::async(std::launch::async, [this] {
            auto output = child_->collect();
            EXPECT_TRUE(output.ok());
            if (!output.ok()) return Result{};
            return Result{output.value().stdout_bytes, output.value().stderr_bytes, output.value().exit_code};
        });
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun() {
        if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            runner::platform::native::kill_child(pid_);
    }

    // Waits until the run reaches the pause point whose file is `pause`, or
    // ends; true when it reached the point.
    bool reaches(const fs::path& pause, std::chrono::seconds guard = std::chrono::seconds(20)) {
        const fs::path reached = fs::path(pause) += ".reached";
        const auto give_up = std::chrono::steady_clock::now() + guard;
        while (result_.valid() && std::chrono::steady_clock::now() < give_up) {
            if (fs::exists(reached)) return true;
            if (result_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return fs::exists(reached);
        }
        return false;
    }

    // The run's result once it has ended; a run still going after `guard`
    // is ended, and the test fails.
    Result finish(std::chrono::seconds guard = std::chrono::seconds(20)) {
        if (!result_.valid()) return {};
        if (result_.wait_for(guard) != std::future_status::ready) {
            ADD_FAILURE() << "the run was still going after " << guard.count() << " s";
            runner::platform::native::kill_child(pid_);
        }
        return result_.get();
    }

private:
    std::optional<runner::platform::ChildProcess> child_;
    pid_t pid_ = -1;
    std::future<Result> result_;
};

class VellHome : public testing::Test {
protected:
    void SetUp() override {
        auto made = runner::platform::create_temp_dir();
        ASSERT_TRUE(made.ok());
        home_ = made.value();
        fs::create_directories(vellery());
    }
    void TearDown() override { runner::platform::remove_tree_quietly(home_); }

    fs::path vellery() const { return home_ / ".zup" / "vellery"; }

    fs::path perch(const std::string& agent, const std::string& session) const {
        fs::path p = vellery() / agent;
        fs::create_directories(p / "inbox");
        std::ofstream(p / "info.json") << nlohmann::json{{"vell_id", agent}, {"session_id", session}}.dump();
        return p;
    }

    // Runs the tool with the home variables set and VELL_SESSION_ID empty
    // unless `extra` sets it.
    Result run(const std::vector<std::string>& args, const std::string& input,
               const runner::platform::EnvOverrides& extra = {}) const {
        return run_program(kVellExe, args, input, tool_env(extra));
    }

    // The home variables, VELL_SESSION_ID empty, then `extra`.
    runner::platform::EnvOverrides tool_env(const runner::platform::EnvOverrides& extra = {}) const {
        runner::platform::EnvOverrides env = {
            {"HOME", u8(home_)}, {"ZUP_HOME", u8(home_ / ".zup")}, {"VELL_SESSION_ID", ""}};
        for (const auto& e : extra) env.push_back(e);
        return env;
    }

    // The faulty build, started in the background, held at the pause point
    // `at` until the test removes the file `pause` (created here), with
    // `extra` in its environment; started through `launcher` (a program and
    // its first arguments) when one is given.
    std::unique_ptr<BackgroundRun> start_paused(const std::string& at, const fs::path& pause,
                                                const std::vector<std::string>& args, const std::string& input,
                                                runner::platform::EnvOverrides extra = {},
                                                const std::vector<std::string>& launcher = {}) const {
        std::ofstream(pause).put('x');
        fs::remove(fs::path(pause) += ".reached");  // left by an earlier run held at `pause`
        extra.push_back({"VELL_PAUSE_AT", at});
        extra.push_back({"VELL_PAUSE_FILE", u8(pause)});
        if (launcher.empty()) return std::make_unique<BackgroundRun>(kVellFaultyExe, args, input, tool_env(extra));
        std::vector<std::string> all(launcher.begin() + 1, launcher.end());
        all.push_back(kVellFaultyExe);
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<BackgroundRun>(launcher.front(), all, input, tool_env(extra));
    }

    // A hook-check of the faulty build that can write none of its output,
    // held once it has taken its messages and before it writes, so that a
    // test can hold a lock against its putting them back.
    std::unique_ptr<BackgroundRun> start_check_that_puts_back(const std::string& session, const fs::path& pause,
                                                              runner::platform::EnvOverrides extra = {},
                                                              const std::vector<std::string>& launcher = {}) const {
        extra.push_back({"VELL_FAULT", "check-write-fails"});
        return start_paused("check-writes", pause, {"hook-check"}, event(session), std::move(extra), launcher);
    }

    // A partial write as a host makes it, on either system: 100 pending
    // messages of 2000 bytes each (far more than a pipe holds), for a reader
    // that takes the first 100 bytes and goes away.
    static void seed_a_large_output(const fs::path& perch_dir) {
        std::string values;
        for (int i = 0; i < 100; ++i)
            values += std::string(i ? "," : "") + "('bob', printf('%d:%.1996c', " + std::to_string(i) + ", 'x'), 0)";
        sql(perch_dir, "INSERT INTO messages (from_id, body, created_at) VALUES " + values);
        ASSERT_EQ(scalar(perch_dir, "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND length(body) >= 1998"), 100);
    }

    // What a check of `session` whose write stopped partway through that
    // output, its standard error `err`, must leave: every message counted as
    // handed over, none put back or announced, and the next check handing
    // none again.
    void expect_no_message_twice_after_the_cut(const fs::path& perch_dir, const std::string& session,
                                               const std::string& err) const {
        EXPECT_EQ(err.rfind("vell hook-check: cannot write the messages to standard output: the write failed "
                            "partway, after ",
                            0),
                  0u)
            << err;
        EXPECT_EQ(scalar(perch_dir, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 100);
        EXPECT_FALSE(fs::exists(perch_dir / ".has-messages"));
        const Result next = check(session);
        EXPECT_EQ(next.out, "") << "messages a reader may have had were handed over again";
        EXPECT_EQ(next.err, "");
    }

    // A put-back of a check that could write none of its output, against the
    // turn of another vell process held from before the put-back.
    // `outlasted`: held past the busy limit `env` sets, then let go, and the
    // message goes back to pending; else held past the put-back's own
    // deadline of 1000 ms, and the message is lost. Started through
    // `launcher` when one is given.
    void put_back_against_a_held_turn(const char* label, const runner::platform::EnvOverrides& env, bool outlasted,
                                      const std::vector<std::string>& launcher = {}) {
        fs::remove_all(vellery());
        const fs::path p = perch("a", "s");
        ASSERT_EQ(deliver("a", "bob", "kept\n").code, 0) << label;
        const fs::path writing = home_ / "writing";
        auto checker = start_check_that_puts_back("s", writing, env, launcher);
        ASSERT_TRUE(checker->reaches(writing)) << label << ": the check never came to its write";
        HeldTurn turn(p);
        ASSERT_TRUE(turn.locked()) << label;
        fs::remove(writing);
        Result checked;
        if (outlasted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            turn.release();
            checked = checker->finish();
        } else {
            checked = checker->finish();
            turn.release();
        }
        EXPECT_EQ(checked.code, 0) << label;
        EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "kept", outlasted ? 0 : 1}})) << label;
        if (outlasted) {
            EXPECT_EQ(checked.err, "vell hook-check: cannot write the messages to standard output; they stay pending\n")
                << label;
            EXPECT_EQ(context(check("s")), "<vell_messages>\n<message from=\"bob\">kept</message>\n</vell_messages>")
                << label;
        } else {
            EXPECT_EQ(checked.err.rfind("vell hook-check: cannot write the messages to standard output, and the 1 "
                                        "message it took is lost, left marked delivered: cannot put the messages back "
                                        "to pending: the spool stayed locked by another vell process for longer than "
                                        "1000 ms (spool ",
                                        0),
                      0u)
                << label << ": " << checked.err;
        }
    }

    static Result run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input, const runner::platform::EnvOverrides& env) {
        auto child = runner::platform::ChildProcess::spawn(program, args, env);
        EXPECT_TRUE(child.ok());
        if (!child.ok()) return {};
        // A tool that stops reading early makes this write fail; what it
        // printed is still collected.
        (void)child.value().write_stdin(input);
        child.value().close_stdin();
        auto output = child.value().collect();
        EXPECT_TRUE(output.ok());
        if (!output.ok()) return {};
        return {output.value().stdout_bytes, output.value().stderr_bytes, output.value().exit_code};
    }

    Result check(const std::string& session) const { return run({"hook-check"}, event(session)); }
    Result idle(const std::string& session) const { return run({"hook-idle"}, event(session, "Stop")); }
    Result deliver(const std::string& to, const std::string& from, const std::string& text) const {
        return run({"deliver", to, from}, text);
    }

public:
    static std::string event(const std::string& session, const std::string& name = "") {
        nlohmann::ordered_json e{{"session_id", session}};
        if (!name.empty()) e["hook_event_name"] = name;
        return e.dump();
    }

    // The messages a hook-check handed over, from its additionalContext.
    static std::string context(const Result& r) {
        if (r.out.empty()) return "";
        return nlohmann::json::parse(r.out).at("hookSpecificOutput").at("additionalContext").get<std::string>();
    }

    // Runs statements on a perch's spool, creating it and its table first.
    static void sql(const fs::path& perch_dir, const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(u8(perch_dir / "spool.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, std::string(vell_common::kSpoolCreateTable).c_str(), nullptr, nullptr, nullptr);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    // Inserts one row with any bytes as its body (bound as text).
    static void insert(const fs::path& perch_dir, const std::string& from, const std::string& body, int delivered) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(u8(perch_dir / "spool.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, std::string(vell_common::kSpoolCreateTable).c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO messages (from_id, body, created_at, delivered) "
                                     "VALUES (?1, ?2, 0, ?3)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(st, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, delivered);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    static long long scalar(const fs::path& perch_dir, const std::string& query) {
        sqlite3* db = nullptr;
        sqlite3_open(u8(perch_dir / "spool.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    }

    // Every row of a perch's spool, read-only and without creating anything;
    // empty when there is no readable messages table.
    static std::vector<Row> rows(const fs::path& perch_dir) {
        std::vector<Row> found;
        if (!fs::is_regular_file(perch_dir / "spool.db")) return found;  // a FIFO would block the open
        sqlite3* db = nullptr;
        const std::u8string file = (perch_dir / "spool.db").generic_u8string();
        const std::string uri = "file:" + std::string(file.begin(), file.end()) + "?mode=ro";
        if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT id, from_id, body, delivered FROM messages ORDER BY id", -1, &st,
                                   nullptr) == SQLITE_OK) {
                auto bytes = [&](int col) {
                    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
                    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
                };
                while (sqlite3_step(st) == SQLITE_ROW)
                    found.push_back({sqlite3_column_int64(st, 0), bytes(1), bytes(2), sqlite3_column_int64(st, 3)});
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return found;
    }

protected:
    fs::path home_;
};

}  // namespace vell_tool_testing
