// The yardstick for the whole suite: the least a program must do to make the
// suite's nine tool runs with the same inputs. It builds each case's home with
// plain system calls (the same files, the same spool row), starts the runs of
// a case one after another, two cases at a time as the suite does on two
// processors, drains the outputs and waits, and removes the home. It checks
// nothing, captures nothing and reports nothing.
//
// It mirrors the suite's cases by hand (the table below): a case added to
// tests/hook_chain/cases.cpp is not timed here until it is added below too.
// `bench_driver --cases` prints how many cases it mirrors, and bench/run
// warns when the suite's own listing holds more.
//
//     bench_driver VELL [THREADS]
//     bench_driver --cases

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_run.hpp"
#include "common/spool_schema.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
    const char* subcommand;  // hook-check, hook-idle or deliver
    const char* input;       // nullptr: the hook event of the case's session
};

enum class Seed { None, IdleReady, PendingMessage, InboxMessage };

struct Case {
    const char* agent;
    const char* session;
    Seed seed;
    std::vector<Run> runs;
};

// The suite's cases as of the last update of this table (seven), in its
// registry order.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"chain-agent", "test-session-chain-007", Seed::None,
         {{"deliver", "Chain test message\n"}, {"hook-check", nullptr}, {"hook-idle", nullptr}}},
        {"idle-agent", "test-session-idle-003", Seed::IdleReady, {{"hook-check", nullptr}}},
        {"msg-agent", "test-session-msg-002", Seed::PendingMessage, {{"hook-check", nullptr}}},
        {"empty-agent", "test-session-empty-001", Seed::None, {{"hook-check", nullptr}}},
        {"idle-drain-agent", "test-session-idle-drain-005", Seed::InboxMessage, {{"hook-idle", nullptr}}},
        {"idle-set-agent", "test-session-idle-004", Seed::None, {{"hook-idle", nullptr}}},
        {"cache-agent", "test-session-cache-006", Seed::None, {{"hook-check", nullptr}}},
    };
    return all;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
    std::exit(1);
}

void write_file(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        die("cannot write " + path);
    ::close(fd);
}

void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) die("cannot create " + path);
}

void seed_message(const std::string& perch) {
    sqlite3* db = nullptr;
    const std::string file = perch + "/spool.db";
    const std::string create(vell_common::kSpoolCreateTable);
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                     "VALUES ('friend', 'Hello from integration test', 0, 0)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        die("cannot seed " + file);
    sqlite3_close(db);
}

// The home of one case, with the same files the suite writes.
std::string make_home(const std::string& tool, const Case& c) {
    std::string root = (fs::temp_directory_path() / "bench-driver-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) die("cannot create a temporary home");
    make_dir(root + "/.claude");
    write_file(root + "/.claude/settings.json",
               R"({"env":{"VELL":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    write_file(root + "/.claude/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    make_dir(root + "/.zup");
    write_file(root + "/.zup/last-seen-version.json", R"({"version":"1.11.24"})");
    make_dir(root + "/.zup/vellery");
    const std::string perch = root + "/.zup/vellery/" + c.agent;
    make_dir(perch);
    make_dir(perch + "/inbox");
    write_file(perch + "/info.json", std::string(R"({"vell_id":")") + c.agent +
                                         R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                                         std::to_string(::getpid()) + R"(,"session_id":")" + c.session +
                                         R"(","state":"listener"})");
    write_file(perch + "/ready", "");
    switch (c.seed) {
        case Seed::None: break;
        case Seed::IdleReady: write_file(perch + "/.idle-ready", ""); break;
        case Seed::PendingMessage:
            seed_message(perch);
            write_file(perch + "/.has-messages", "");
            break;
        case Seed::InboxMessage: {
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
            write_file(perch + "/inbox/" + std::to_string(nanos) + "-99999.msg",
                       "__REPLY_TO__:late-sender\nLate message for idle drain");
            break;
        }
    }
    return root;
}

// Starts one run with all three streams on pipes, writes its input, drains
// both outputs and waits for it.
void run_tool(const std::string& tool, const std::string& home, const Case& c, const Run& run) {
    std::vector<std::string> args = {tool, run.subcommand};
    std::vector<std::string> overrides = {"HOME=" + home, "USERPROFILE=" + home, "ZUP_HOME=" + home + "/.zup"};
    std::string input;
    if (run.input != nullptr) {
        input = run.input;
        args.push_back(c.agent);
        args.push_back("test-sender");
    } else {
        overrides.push_back(std::string("VELL_SESSION_ID=") + c.session);
        input = std::string(R"({"session_id":")") + c.session + '"';
        if (std::string(run.subcommand) == "hook-idle") input += R"(,"hook_event_name":"Stop")";
        input += '}';
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string entry(*p);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& o : overrides) replaced = replaced || o.compare(0, name.size(), name) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (!bench::bare_run(tool.c_str(), argv.data(), envp.data(), input)) die("cannot start " + tool);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: bench_driver VELL [THREADS] | bench_driver --cases");
    if (std::string(argv[1]) == "--cases") {
        std::printf("%zu\n", cases().size());
        return 0;
    }
    const std::string tool = argv[1];
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2u;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < cases().size();) {
            const Case& c = cases()[i];
            const std::string home = make_home(tool, c);
            for (const Run& run : c.runs) run_tool(tool, home, c, run);
            std::error_code ec;
            fs::remove_all(home, ec);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    return 0;
}
