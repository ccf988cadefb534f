// The yardstick for a whole suite: the least a program must do to make the
// suite's tool runs with the same inputs. It builds each case's home with
// plain system calls (the same files, the same spool rows), starts the runs of
// a case one after another (runs that the case starts together, together),
// as many cases at a time as the suite runs on this machine's processors,
// drains the outputs and waits, and removes the home. It checks nothing,
// captures nothing and reports nothing.
//
// It mirrors each suite's cases by hand (the tables below, the hook chain's
// and, with --contract, the contract suite's): a case added to a suite is
// not timed here until it is added below too. `bench_driver --cases`
// prints how many cases it mirrors, and bench/run warns when the suite's own
// listing holds more.
//
//     bench_driver [--contract] VELL [THREADS]
//     bench_driver [--contract] --cases

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// The contract suite's cases: perches, seeded rows, then steps, each a set of
// runs started together (most steps hold one run).
struct ContractPerch {
    const char* agent;
    const char* session;
};
struct ContractSeed {
    int perch;
    std::string body;
    std::int64_t created_at;
    std::int64_t ttl_seconds;
};
struct ContractRun {
    const char* subcommand;  // hook-check, hook-idle or deliver
    int perch;
    std::string body;  // deliver's message, without its line feed
};
struct ContractCase {
    std::vector<ContractPerch> perches;
    std::vector<ContractSeed> seeds;
    std::vector<int> markers;  // perches given .has-messages before the runs
    std::vector<std::vector<ContractRun>> steps;
};

std::vector<ContractRun> one(const char* subcommand, int perch, std::string body = {}) {
    return {ContractRun{subcommand, perch, std::move(body)}};
}

// The contract suite's cases as of the last update of this table (six), in
// its registry order.
const std::vector<ContractCase>& contract_cases() {
    static const std::vector<ContractCase> all = [] {
        std::vector<ContractCase> cases;
        // hook_check_and_deliver_many_at_once
        ContractCase many{{{"many-agent", "test-session-many"}}, {}, {}, {}};
        for (int i = 1; i <= 2; ++i) many.seeds.push_back({0, "many at once, seeded " + std::to_string(i), 0, 0});
        std::vector<ContractRun> together;
        for (int i = 1; i <= 4; ++i) together.push_back({"deliver", 0, "many at once, delivered " + std::to_string(i)});
        for (int i = 1; i <= 4; ++i) together.push_back({"hook-check", 0, {}});
        many.steps = {together, one("hook-check", 0)};
        cases.push_back(many);
        // hook_check_hands_each_message_over_once
        cases.push_back({{{"once-agent", "test-session-once"}},
                         {{0, "handed over once (seeded)", 0, 0}},
                         {},
                         {one("deliver", 0, "handed over once (delivered)"), one("hook-check", 0),
                          one("hook-check", 0), one("hook-idle", 0)}});
        // hook_check_hands_messages_to_their_agent_only
        cases.push_back({{{"only-first-agent", "test-session-only-first"}, {"only-second-agent", "test-session-only-second"}},
                         {{0, "seeded for the first agent only", 0, 0}, {1, "seeded for the second agent only", 0, 0}},
                         {0},
                         {one("deliver", 1, "delivered to the second agent only"), one("hook-check", 1),
                          one("hook-check", 0)}});
        // hook_check_hands_over_every_body_whole: six bodies, seeded and delivered
        ContractCase whole{{{"whole-agent", "test-session-whole"}}, {}, {}, {}};
        const char* bodies[] = {"Gr\xC3\xBC\xC3\x9F" "e, caf\xC3\xA9, na\xC3\xAFve, se\xC3\xB1or",
                                "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA",
                                "launch \xF0\x9F\x9A\x80 done", "e\xCC\x81 is e and a combining acute",
                                "quote \" backslash \\ less < amp & cdata end ]]> greater >",
                                "first line\nsecond line"};
        for (const char* body : bodies) whole.seeds.push_back({0, std::string(body) + " (seeded)", 0, 0});
        for (const char* body : bodies) whole.steps.push_back(one("deliver", 0, std::string(body) + " (delivered)"));
        whole.steps.push_back(one("hook-check", 0));
        cases.push_back(whole);
        // hook_check_leaves_out_expired_messages
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        cases.push_back({{{"expiry-agent", "test-session-expiry"}},
                         {{0, "expired at the dawn of time", 1, 60},
                          {0, "expired an hour ago", now - 3600, 60},
                          {0, "never expires, ttl_seconds 0", 0, 0}},
                         {},
                         {one("hook-check", 0)}});
        // hook_idle_with_messages_pending_prints_nothing
        cases.push_back({{{"idle-pending-agent", "test-session-idle-pending"}},
                         {{0, "pending while idle (seeded)", 0, 0}},
                         {},
                         {one("deliver", 0, "pending while idle (delivered)"), one("hook-idle", 0),
                          one("hook-check", 0)}});
        return cases;
    }();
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

// A home with the same files the suite writes, before any perch.
std::string make_root(const std::string& tool) {
    std::string root = (fs::temp_directory_path() / "bench-driver-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) die("cannot create a temporary home");
    make_dir(root + "/.claude");
    write_file(root + "/.claude/settings.json",
               R"({"env":{"VELL":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    write_file(root + "/.claude/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    make_dir(root + "/.zup");
    write_file(root + "/.zup/last-seen-version.json", R"({"version":"1.11.24"})");
    make_dir(root + "/.zup/vellery");
    return root;
}

std::string make_perch(const std::string& root, const std::string& agent, const std::string& session) {
    const std::string perch = root + "/.zup/vellery/" + agent;
    make_dir(perch);
    make_dir(perch + "/inbox");
    write_file(perch + "/info.json", R"({"vell_id":")" + agent + R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                                         std::to_string(::getpid()) + R"(,"session_id":")" + session +
                                         R"(","state":"listener"})");
    write_file(perch + "/ready", "");
    return perch;
}

// One seeded row, committed on a connection of its own, as the suite seeds.
void seed_row(const std::string& perch, const ContractSeed& row) {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    const std::string file = perch + "/spool.db";
    const std::string create(vell_common::kSpoolCreateTable);
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)",
                                 -1, &insert, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(insert, 1, "friend", -1, SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_bind_text(insert, 2, row.body.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_bind_int64(insert, 3, row.created_at) == SQLITE_OK &&
              sqlite3_bind_int64(insert, 4, row.ttl_seconds) == SQLITE_OK && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    if (!ok) die("cannot seed " + file);
}

// The home of one case, with the same files the suite writes.
std::string make_home(const std::string& tool, const Case& c) {
    const std::string root = make_root(tool);
    const std::string perch = make_perch(root, c.agent, c.session);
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
// both outputs and waits for it. A deliver (message given) goes to `agent`;
// a hook run carries `session`.
void run_tool(const std::string& tool, const std::string& home, const std::string& subcommand,
              const std::string& agent, const std::string& session, const char* message) {
    std::vector<std::string> args = {tool, subcommand};
    std::vector<std::string> overrides = {"HOME=" + home, "USERPROFILE=" + home, "ZUP_HOME=" + home + "/.zup"};
    std::string input;
    if (message != nullptr) {
        input = message;
        args.push_back(agent);
        args.push_back("test-sender");
    } else {
        overrides.push_back("VELL_SESSION_ID=" + session);
        input = R"({"session_id":")" + session + '"';
        if (subcommand == "hook-idle") input += R"(,"hook_event_name":"Stop")";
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

void run_case(const std::string& tool, const Case& c) {
    const std::string home = make_home(tool, c);
    for (const Run& run : c.runs) run_tool(tool, home, run.subcommand, c.agent, c.session, run.input);
    std::error_code ec;
    fs::remove_all(home, ec);
}

void run_case(const std::string& tool, const ContractCase& c) {
    const std::string home = make_root(tool);
    std::vector<std::string> perches;
    for (const auto& p : c.perches) perches.push_back(make_perch(home, p.agent, p.session));
    for (const auto& row : c.seeds) seed_row(perches[static_cast<std::size_t>(row.perch)], row);
    for (int p : c.markers) write_file(perches[static_cast<std::size_t>(p)] + "/.has-messages", "");
    for (const auto& step : c.steps) {
        auto start = [&](const ContractRun& run) {
            const ContractPerch& p = c.perches[static_cast<std::size_t>(run.perch)];
            const std::string message = run.body + "\n";
            run_tool(tool, home, run.subcommand, p.agent, p.session,
                     std::string(run.subcommand) == "deliver" ? message.c_str() : nullptr);
        };
        if (step.size() == 1) {
            start(step.front());
            continue;
        }
        std::vector<std::thread> together;
        for (const auto& run : step) together.emplace_back(start, std::cref(run));
        for (auto& t : together) t.join();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}

// Runs every case of `cases` on `threads` threads, each taking the next.
template <class Cases>
void run_all(const std::string& tool, const Cases& cases, unsigned threads) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < cases.size();) run_case(tool, cases[i]);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    const bool contract = argc > 1 && std::string(argv[1]) == "--contract";
    if (contract) {
        --argc;
        ++argv;
    }
    if (argc < 2) die("usage: bench_driver [--contract] VELL [THREADS] | bench_driver [--contract] --cases");
    if (std::string(argv[1]) == "--cases") {
        std::printf("%zu\n", contract ? contract_cases().size() : cases().size());
        return 0;
    }
    const std::string tool = argv[1];
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2u;
    if (contract)
        run_all(tool, contract_cases(), threads);
    else
        run_all(tool, cases(), threads);
    return 0;
}
