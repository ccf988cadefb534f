// The repro scripts, run by /bin/sh against the fake tool and the stand-in.

#include "tests/support/repro_script.hpp"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/test_support.hpp"

#include "common/build_paths.hpp"
#include "common/test_files.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/run_log.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/tool_kill.hpp"
#include "tests/support/tool_path.hpp"

namespace vell_testing {
namespace {

using vell_common::testing::read_file;

// A script's exit status: a failure that reproduces fails, as the case did;
// a run that went another way passes the judging back to the suite.
constexpr int kReproduced = 1;
constexpr int kDiffers = 0;
// The machine cannot make the runs as the suite made them.
constexpr int kCannotReplay = 77;

// Whether `text` holds a byte that acts on a terminal: a control byte other
// than the line feed, or DEL.
bool has_control_bytes(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\n') || b == 0x7f) return true;
    }
    return false;
}

// Every byte value once, NUL and the shell's quotes among them.
std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Text that a careless script would run: command substitutions, quotes of
// each kind, a line feed, a backslash, a printf directive.
const std::string kHostile = "it's \"$(touch pwned)\" `touch pwned` $HOME \\n %s %%\n;touch pwned; '";

struct ScriptRun {
    int status = -1;
    std::string out;  // standard output and standard error, in that order
    std::string err;
    fs::path home;    // $H, read from the script's "home: " line
    fs::path runs;    // $S
};

class ReproScripts : public testing::Test {
protected:
    void SetUp() override {
        auto dir = runner::platform::create_temp_dir();
        ASSERT_TRUE(dir) << dir.error().describe();
        dir_ = dir.value();
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "cwd");
    }
    void TearDown() override {
        EXPECT_FALSE(fs::exists(dir_ / "cwd" / "pwned")) << "the script ran text it was given";
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "pwned"));
        runner::platform::remove_tree_quietly(dir_);
    }

    // Runs the script with /bin/sh, in a directory of its own, with TMPDIR
    // pointing into the test's directory and PATH as given (unchanged when
    // empty).
    ScriptRun run(const std::string& script, const std::string& tool, const std::string& path = "",
                  const std::string& shell = "/bin/sh") {
        const fs::path file = dir_ / "repro.sh";
        std::ofstream(file, std::ios::binary) << script;
        std::string command = "cd '" + (dir_ / "cwd").string() + "' && TMPDIR='" + (dir_ / "tmp").string() + "' ";
        if (!path.empty()) command += "PATH='" + path + "' ";
        command += shell + " '" + file.string() + "' '" + tool + "' >'" + (dir_ / "out").string() + "' 2>'" +
                   (dir_ / "err").string() + "'";
        const int raw = std::system(command.c_str());
        ScriptRun result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_file(dir_ / "out");
        result.err = read_file(dir_ / "err");
        const std::size_t at = result.out.find("home: ");
        if (at != std::string::npos) {
            const std::size_t end = result.out.find('\n', at);
            result.home = result.out.substr(at + 6, end - at - 6);
        }
        for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
            if (entry.path().filename().string().starts_with("vell-repro-runs.")) result.runs = entry.path();
        }
        return result;
    }

    // A directory holding links to the commands the script uses, and to the
    // seeders named: a PATH with or without sqlite3 and python3.
    std::string path_with(const std::vector<std::string>& extra) {
        const fs::path bin = dir_ / ("bin" + std::to_string(bins_++));
        fs::create_directories(bin);
        std::vector<std::string> commands = {"mktemp", "cat", "cmp", "sed", "head", "wc", "tr", "rm", "mkdir"};
        commands.insert(commands.end(), extra.begin(), extra.end());
        for (const std::string& name : commands) {
            for (const char* dir : {"/usr/bin/", "/bin/"}) {
                if (fs::exists(std::string(dir) + name)) {
                    fs::create_symlink(std::string(dir) + name, bin / name);
                    break;
                }
            }
        }
        return bin.string();
    }

    fs::path dir_;
    int bins_ = 0;
};

ReproStep fake_step(std::vector<std::string> script_steps) {
    ReproStep step;
    step.args = {"--script"};
    step.args.insert(step.args.end(), script_steps.begin(), script_steps.end());
    return step;
}

TEST_F(ReproScripts, WriteTheStartingHomeByteForByte) {
    // A real spool file among the entries, with a row in it.
    FixtureHome source = create_fixture_home();
    const fs::path perch = create_perch(source.path(), "a", "s");
    seed_spool_message(perch, "friend", kHostile, 0, 0);

    ReproCase repro;
    repro.title = "case " + kHostile;
    const std::string odd_dir = "odd " + kHostile;
    repro.start = {
        {".zup", true, ""},
        {".zup/empty", false, ""},
        {".zup/every-byte", false, every_byte()},
        {".zup/long", false, std::string(10000, '\'') + every_byte()},
        {".zup/vellery/a/spool.db", false, read_file(perch / "spool.db")},
        {odd_dir, true, ""},
        {odd_dir + "/" + kHostile, false, kHostile},
    };
    repro.steps.push_back(fake_step({"exit=0"}));
    repro.steps.back().exit_code = 0;

    const ScriptRun ran = run(repro_script(repro), tool_exe_path());
    ASSERT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    ASSERT_FALSE(ran.home.empty()) << ran.out;
    EXPECT_EQ(vell_common::testing::tree(ran.home),
              (std::set<std::string>{".zup/", ".zup/empty", ".zup/every-byte", ".zup/long", ".zup/vellery/",
                                     ".zup/vellery/a/", ".zup/vellery/a/spool.db", odd_dir + "/",
                                     odd_dir + "/" + kHostile}));
    for (const ReproEntry& entry : repro.start) {
        if (!entry.directory) {
            EXPECT_EQ(read_file(ran.home / entry.path), entry.bytes) << entry.path;
        }
    }
    // The spool the script wrote is a database the tool can read.
    SpoolConnection spool = open_spool(ran.home / ".zup/vellery/a");
    EXPECT_EQ(count_spool_messages(spool, false), 1);
    runner::platform::remove_tree_quietly(ran.home);
}

TEST_F(ReproScripts, RunTheToolWithTheSuitesArgumentsEnvironmentAndInput) {
    ReproCase repro;
    repro.title = "t";
    repro.home = "/suite/.tmpAbC123";
    ReproStep step;
    step.args = {kHostile, "", "-n", "/suite/.tmpAbC123/.zup"};
    step.env = {{"HOME", "/suite/.tmpAbC123"},
                {"ZUP_HOME", "/suite/.tmpAbC123/.zup"},
                {"USERPROFILE", "/suite/.tmpAbC1234"},  // not in the home: as it stands
                {"VELL_SESSION_ID", kHostile}};
    step.input = every_byte() + kHostile;
    repro.steps.push_back(step);

    const ScriptRun ran = run(repro_script(repro), tool_exe_path());
    ASSERT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    ASSERT_FALSE(ran.runs.empty());
    // What the fake tool reports of the script's run is what it reports of
    // the same run made by the suite against the script's home.
    const std::string home = ran.home.string();
    const runner::platform::EnvOverrides env = {{"HOME", home},
                                                {"ZUP_HOME", home + "/.zup"},
                                                {"USERPROFILE", "/suite/.tmpAbC1234"},
                                                {"VELL_SESSION_ID", kHostile}};
    auto direct = runner::platform::ChildProcess::spawn(tool_exe_path(), {kHostile, "", "-n", home + "/.zup"}, env);
    ASSERT_TRUE(direct) << direct.error().describe();
    ASSERT_TRUE(direct.value().write_stdin(step.input));
    direct.value().close_stdin();
    auto expected = direct.value().collect();
    ASSERT_TRUE(expected) << expected.error().describe();
    EXPECT_EQ(read_file(ran.runs / "1.out"), expected.value().stdout_bytes);
    EXPECT_NE(expected.value().stdout_bytes.find("stdin:" + every_byte()), std::string::npos);
    runner::platform::remove_tree_quietly(ran.home);
}

TEST_F(ReproScripts, ARunMadeThroughAWrapperIsMadeThroughItAgain) {
    // As a run held by strace is: the wrapper's words, then the tool.
    ReproCase repro;
    repro.title = "t";
    repro.home = "/suite/.tmpAbC123";
    ReproStep step = fake_step({"out=held"});
    step.wrapper = {"/usr/bin/env", "VELL_WRAPPED=yes"};
    step.exit_code = 0;
    step.stdout_bytes = "held";
    repro.steps.push_back(step);
    const std::string script = repro_script(repro);
    const std::size_t wrapper = script.find("VELL_WRAPPED=yes");
    ASSERT_NE(wrapper, std::string::npos) << script;
    EXPECT_LT(wrapper, script.find("\"$VELL\"", wrapper)) << script;
    EXPECT_EQ(script.find('\n', wrapper), script.find('\n', script.find("\"$VELL\"", wrapper))) << script;
    const ScriptRun ran = run(script, tool_exe_path());
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    runner::platform::remove_tree_quietly(ran.home);
}

struct DifferenceCase {
    const char* what;
    std::vector<std::string> steps;  // the fake tool's
    int saw_code;
    std::string saw_stdout;
    std::vector<ReproMarker> markers;
    int status;
    std::vector<std::string> lines;  // each in the script's output
    friend void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.what; }
};

class ReproDifferences : public ReproScripts, public testing::WithParamInterface<DifferenceCase> {};

TEST_P(ReproDifferences, AreSaidPerStepWithWhatTheSuiteExpected) {
    const DifferenceCase& c = GetParam();
    ReproCase repro;
    repro.title = "differences";
    repro.start = {{"present", false, ""}};
    ReproStep step = fake_step(c.steps);
    step.exit_code = c.saw_code;
    step.stdout_bytes = c.saw_stdout;
    step.markers = c.markers;
    step.expected = "hook-check should hand over \x1b[31m" + kHostile;
    repro.steps.push_back(step);

    const ScriptRun ran = run(repro_script(repro), tool_exe_path());
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    for (const std::string& line : c.lines) EXPECT_NE(ran.out.find(line), std::string::npos) << line << "\n" << ran.out;
    // The expectation is said, its escape byte shown, never sent.
    EXPECT_NE(ran.out.find("step 1: the suite expected: hook-check should hand over \\x1b[31mit's"), std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
    runner::platform::remove_tree_quietly(ran.home);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReproDifferences,
    testing::Values(
        DifferenceCase{"same", {"out=a\\x01b\\n", "exit=3"}, 3, "a\x01" "b\n",
                       {{"present", true}, {"absent", false}}, kReproduced,
                       {"step 1: vell --script out=a\\\\x01b\\\\n exit=3\n", "step 1: exit code 3, as the suite saw\n",
                        "step 1: standard output is what the suite saw (4 bytes)\n",
                        "every run did what the suite saw", "the failure reproduces\n"}},
        DifferenceCase{"exit code", {"exit=3"}, 0, "", {}, kDiffers,
                       {"step 1: exit code 3; the suite saw 0\n",
                        "the runs differ from what the suite saw where a step says so\n",
                        "the failure does not reproduce; the suite judges what this vell does now\n"}},
        DifferenceCase{"a crash", {"crash"}, -9, "", {}, kReproduced, {"step 1: exit code 137, as the suite saw\n"}},
        DifferenceCase{"stdout", {"out=now\\n"}, 0, "then\x1b\n", {}, kDiffers,
                       {"step 1: standard output differs from what the suite saw; the suite saw:\n    then\\033$\n"
                        "  this run printed:\n    now$\n"}},
        DifferenceCase{"markers", {}, 0, "", {{"present", false}, {"absent", true}}, kDiffers,
                       {"step 1: present is present after the run; the suite saw it absent\n",
                        "step 1: absent is absent after the run; the suite saw it present\n"}}),
    [](const testing::TestParamInfo<DifferenceCase>& param) {
        std::string name = param.param.what;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

TEST_F(ReproScripts, StepsOfOneGroupRunAtOnceAndAreEachChecked) {
    ReproCase repro;
    repro.title = "group";
    ReproStep a = fake_step({"sleep=100", "exit=4"});
    a.group = 1;
    a.exit_code = 4;
    ReproStep b = fake_step({"exit=5"});
    b.group = 1;
    b.exit_code = 6;
    ReproStep c = fake_step({"exit=7"});
    c.exit_code = 7;
    repro.steps = {a, b, c};
    const std::string script = repro_script(repro);
    EXPECT_NE(script.find("2.code\" ) &\nwait\n"), std::string::npos) << script;

    const ScriptRun ran = run(script, tool_exe_path());
    EXPECT_EQ(ran.status, kDiffers) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("step 1: exit code 4, as the suite saw\nstep 2: exit code 5; the suite saw 6\n"
                           "step 3: vell --script exit=7\nstep 3: exit code 7, as the suite saw\n"),
              std::string::npos)
        << ran.out;
    runner::platform::remove_tree_quietly(ran.home);
}

std::vector<std::string> rows_of(const fs::path& db_path);

// A long run of one byte (an empty spool's pages of NUL) is written by a
// loop, not as escapes, and still byte for byte in dash and bash: runs that
// begin a file, follow other bytes, are of "-" or "%" or "'", or are one byte
// short of the length that makes a loop.
TEST_F(ReproScripts, WriteLongRunsOfOneByteCompactly) {
    const std::string runs = std::string(100000, '\0') + "x" + std::string(700, '-') + std::string(513, '%') + "y" +
                             std::string(511, 'z') + std::string(1000, '\'') + "\xff" + std::string(4096, '\xff');
    ReproCase repro;
    repro.title = "runs";
    repro.start = {{"runs", false, runs}, {"dashes", false, std::string(2000, '-')}};
    repro.steps.push_back(fake_step({"exit=0"}));
    repro.steps.back().exit_code = 0;
    const std::string script = repro_script(repro);
    EXPECT_LT(script.size(), 12000U) << "the runs are written as loops";
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        const ScriptRun ran = run(script, tool_exe_path(), "", shell);
        ASSERT_EQ(ran.status, kReproduced) << shell << "\n" << ran.out << ran.err;
        EXPECT_EQ(read_file(ran.home / "runs"), runs) << shell;
        EXPECT_EQ(read_file(ran.home / "dashes"), std::string(2000, '-')) << shell;
        runner::platform::remove_tree_quietly(ran.home);
    }
}

// Bytes that begin with "-" (a body "-- ship it", an output "-n ...", a
// file with a "-" where a printf line of the script begins) are written
// byte for byte by dash and by bash: no printf takes its format for an
// option.
TEST_F(ReproScripts, ALeadingDashIsNeverTakenForAnOption) {
    // No byte repeated: the file is written in printf lines of 2,048 bytes,
    // the second and third of which begin with "-".
    const auto letters = [](std::string& text, std::size_t size) {
        while (text.size() < size) text += static_cast<char>('a' + text.size() % 26);
    };
    std::string chunks;
    letters(chunks, 2048);
    chunks += "-n at a line's start";
    letters(chunks, 4096);
    chunks += "--";
    letters(chunks, 5000);
    ReproCase repro;
    repro.title = "dashes";
    repro.start = {{".zup/vellery/a", true, ""}, {".zup/dash", false, "-n first\n"}, {".zup/chunks", false, chunks}};
    ReproStep step = fake_step({"cat"});
    step.input = "-- ship it\n";
    step.exit_code = 0;
    step.stdout_bytes = "-- ship it\n";
    step.rows = {{".zup/vellery/a", "-n", "-- ship it", 0, 0}};
    repro.steps = {fake_step({"exit=0"}), step};
    repro.steps.front().exit_code = 0;
    const std::string script = repro_script(repro);
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        const ScriptRun ran = run(script, tool_exe_path(), "", shell);
        ASSERT_EQ(ran.status, kReproduced) << shell << "\n" << ran.out << ran.err;
        EXPECT_EQ(ran.err, "") << shell;
        EXPECT_NE(ran.out.find("step 2: standard output is what the suite saw (11 bytes)\n"), std::string::npos)
            << shell << "\n" << ran.out;
        EXPECT_EQ(read_file(ran.home / ".zup/dash"), "-n first\n") << shell;
        EXPECT_EQ(read_file(ran.home / ".zup/chunks"), chunks) << shell;
        EXPECT_EQ(read_file(ran.runs / "2.in"), "-- ship it\n") << shell;
        EXPECT_EQ(rows_of(ran.home / ".zup/vellery/a/spool.db"),
                  (std::vector<std::string>{"text|-n|text|-- ship it|0|0|0|"}))
            << shell;
        runner::platform::remove_tree_quietly(ran.home);
    }
}

// Whatever the script prints of an id, a path, a note, the suite's words or
// an output shows its bytes escaped: an id that would retitle and clear the
// terminal, a DEL, a mark that turns the text's direction.
TEST_F(ReproScripts, PrintNoByteThatActsOnTheTerminal) {
    const std::string id = "x\x1b]0;TITLE\x07\x1b[2J\x7f\xe2\x80\xae\xd8\x9c\xe2\x80\x8e";
    const std::string shown_id = "x\\x1b]0;TITLE\\x07\\x1b[2J\\x7f\\xe2\\x80\\xae\\xd8\\x9c\\xe2\\x80\\x8e";
    ReproCase repro;
    repro.title = "case " + id;
    repro.notes = {"note " + id};
    ReproStep step = fake_step({"out=now\\n"});
    step.args.push_back(id);
    step.exit_code = 0;
    step.stdout_bytes = id + "\n";
    step.markers = {{".zup/vellery/" + id + "/.idle-ready", true}};
    step.notes = {"step note " + id};
    step.trouble = "trouble " + id;
    step.expected = "expected " + id;
    repro.steps.push_back(step);

    const ScriptRun ran = run(repro_script(repro), tool_exe_path());
    EXPECT_EQ(ran.status, kDiffers) << ran.out << ran.err;
    for (const std::string& line :
         {"repeating the tool runs of case " + shown_id + "\n", "note: note " + shown_id + "\n",
          "step 1: note: step note " + shown_id + "\n", "step 1: the suite's run: trouble " + shown_id + "\n",
          "step 1: the suite expected: expected " + shown_id + "\n",
          "step 1: .zup/vellery/" + shown_id + "/.idle-ready is absent after the run; the suite saw it present\n",
          std::string("    x\\033]0;TITLE\\a\\033[2J\\177\\342\\200\\256\\330\\234\\342\\200\\216$\n")}) {
        EXPECT_NE(ran.out.find(line), std::string::npos) << line << "\n" << ran.out;
    }
    for (const std::string& text : {ran.out, ran.err}) {
        for (const char c : text) EXPECT_TRUE((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\n') << text;
        EXPECT_EQ(text.find("\xe2\x80"), std::string::npos) << text;
        EXPECT_EQ(text.find("\xd8\x9c"), std::string::npos) << text;
    }
}

// The rows a script seeded, read back as bytes.
std::vector<std::string> rows_of(const fs::path& db_path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT typeof(from_id), from_id, typeof(body), body, created_at, ttl_seconds, delivered "
                       "FROM messages ORDER BY id",
                       -1, &stmt, nullptr);
    std::vector<std::string> rows;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < 7; ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row += std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) + "|";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

TEST_F(ReproScripts, SeedRowsBetweenRunsWithSqlite3OrPython) {
    ReproCase repro;
    repro.title = "rows";
    repro.start = {{".zup/vellery/a", true, ""}};
    ReproStep first = fake_step({"exit=0"});
    ReproStep second = fake_step({"exit=0"});
    const std::string odd_body = std::string("a\0b", 3) + "\xff\xfe" + kHostile;
    second.rows = {{".zup/vellery/a", kHostile, odd_body, -1700000000123, 9223372036854775807},
                   {".zup/vellery/a", "friend", "", 0, 0}};
    repro.steps = {first, second};
    const std::string script = repro_script(repro);
    const std::string expected_first =
        "text|" + kHostile + "|text|" + odd_body + "|-1700000000123|9223372036854775807|0|";

    for (const std::vector<std::string>& seeders :
         std::vector<std::vector<std::string>>{{"sqlite3"}, {"python3"}}) {
        std::string path = path_with(seeders);
        if (seeders[0] == "python3") {
            fs::remove(fs::path(path) / "python3");
            fs::create_symlink("/usr/bin/python3", fs::path(path) / "python3");
        }
        const ScriptRun ran = run(script, tool_exe_path(), path);
        ASSERT_EQ(ran.status, kReproduced) << seeders[0] << ran.out << ran.err;
        EXPECT_EQ(rows_of(ran.home / ".zup/vellery/a/spool.db"),
                  (std::vector<std::string>{expected_first, "text|friend|text||0|0|0|"}))
            << seeders[0];
        runner::platform::remove_tree_quietly(ran.home);
    }
    const ScriptRun neither = run(script, tool_exe_path(), path_with({}));
    EXPECT_EQ(neither.status, 2);
    EXPECT_EQ(neither.err,
              "this script seeds spool rows between the runs and needs the sqlite3 command, or python3 with its "
              "sqlite3 module; neither was found\n");
    EXPECT_EQ(neither.out, "") << "nothing runs before what it needs is there";
}

TEST_F(ReproScripts, ASequenceAgainstTheStandIn) {
    // A deliver, then a hook-check that hands the message over, as the
    // suite saw them against the stand-in; a row seeded between them.
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "agent", "session-1");
    const std::string root = home.path().string();
    ReproCase repro;
    repro.title = "stand-in";
    repro.home = root;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        const std::string rel = fs::relative(entry.path(), home.path()).generic_string();
        repro.start.push_back({rel, entry.is_directory(), entry.is_directory() ? "" : read_file(entry.path())});
    }
    const auto env = home_variables(home.path());
    ReproStep deliver;
    deliver.args = {"deliver", "agent", "friend"};
    deliver.env.assign(env.begin(), env.end());
    deliver.input = kHostile + "\n";
    deliver.exit_code = 0;
    deliver.markers = {{".zup/vellery/agent/.has-messages", true}};
    ReproStep check = deliver;
    check.args = {"hook-check"};
    check.env.emplace_back("VELL_SESSION_ID", "session-1");
    check.input = hook_check_event("session-1");
    check.rows = {{".zup/vellery/agent", "other", "second body", 0, 0}};
    check.markers = {{".zup/vellery/agent/.has-messages", false}};
    check.expected = "both bodies handed over";
    repro.steps = {deliver, check};

    const ScriptRun ran = run(repro_script(repro), kVellExe);
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    ASSERT_FALSE(ran.runs.empty());
    const std::string handed = read_file(ran.runs / "2.out");
    EXPECT_NE(handed.find("second body"), std::string::npos) << handed;
    EXPECT_NE(handed.find("touch pwned"), std::string::npos) << handed;
    EXPECT_NE(ran.out.find("step 2: the suite expected: both bodies handed over\n"), std::string::npos) << ran.out;
    runner::platform::remove_tree_quietly(ran.home);
}

// A case's runs as its home's log recorded them: the script that a failed
// case leaves repeats them against the stand-in.
class RecordedCases : public ReproScripts {
protected:
    runner::test_support::SavedEnvironment saved_{"VELL_TEST_REPRO_DIR", "VELL_TEST_KEEP_HOME"};

    static HookRun stand_in(const fs::path& home, std::vector<std::string> args, std::string input,
                            std::string_view session = "") {
        ToolRunSpec spec;
        spec.args = std::move(args);
        spec.env = home_variables(home);
        if (!session.empty()) spec.env.emplace_back("VELL_SESSION_ID", std::string(session));
        spec.input = std::move(input);
        spec.spawn_failure = spec.wait_failure = spec.write_failure = "stand-in";
        spec.home = home;
        return run_tool(kVellExe, spec);
    }

    // Runs `body`, a case that fails, with its output captured; returns the
    // script that its failure names, as text.
    template <class Body>
    std::string failing_case(Body body, std::string* output = nullptr) {
        runner::test_support::set_env("VELL_TEST_REPRO_DIR", (dir_ / "scripts").string().c_str());
        runner::test_support::unset_env("VELL_TEST_KEEP_HOME");
        auto buffer = std::make_shared<runner::CaptureBuffer>();
        const runner::CaptureHandle previous = runner::set_output_capture(buffer);
        try {
            body();
        } catch (const runner::TestFailure&) {
        }
        runner::set_output_capture(previous);
        const std::string text = buffer->contents();
        if (output != nullptr) *output = text;
        const std::string start = "[tool run] repro script: sh ";
        const std::size_t at = text.find(start);
        if (at == std::string::npos) return "";
        const std::size_t end = text.find(" /path/to/vell\n", at);
        return read_file(text.substr(at + start.size(), end - at - start.size()));
    }
};

TEST_F(RecordedCases, StartFromTheHomeBeforeTheFirstRunAndRedoWhatTheCaseDidBetweenRuns) {
    std::string output;
    const std::string script = failing_case([] {
        FixtureHome home = create_fixture_home();
        const fs::path perch = create_perch(home.path(), "agent", "session-1");
        seed_spool_message(perch, "friend", "before " + kHostile, 0, 0);
        stand_in(home.path(), {"hook-check"}, hook_check_event("session-1"), "session-1");
        // Between the runs: a marker written, a file removed, a row seeded.
        write_file_or_fail(perch / ".idle-ready", "", "marker");
        fs::remove(perch / "ready");
        seed_spool_message(perch, kHostile, "between", 0, 0);
        stand_in(home.path(), {"hook-check"}, hook_check_event("session-1"), "session-1");
        home.expect_of_last_run("the body \"between\" handed over once");
        runner::fail("the case's check");
    }, &output);
    ASSERT_FALSE(script.empty()) << output;
    EXPECT_NE(script.find("seed_row \"$H\"/'.zup/vellery/agent/spool.db'"), std::string::npos) << script;
    EXPECT_NE(script.find("rm -rf \"$H\"/'.zup/vellery/agent/ready'"), std::string::npos) << script;
    EXPECT_NE(script.find(": >\"$H\"/'.zup/vellery/agent/.idle-ready'"), std::string::npos) << script;

    const ScriptRun ran = run(script, kVellExe);
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    // The first run found the row seeded before it pending: the starting
    // home is the one before the first run, not the one the runs left.
    EXPECT_NE(read_file(ran.runs / "1.out").find("before"), std::string::npos) << ran.out;
    EXPECT_NE(read_file(ran.runs / "2.out").find("between"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("step 1: exit code 0, as the suite saw\nstep 1: standard output is what the suite saw"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("step 2: the suite expected: the body \"between\" handed over once\n"), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("every run did what the suite saw; what the suite expected is said above\n"),
              std::string::npos)
        << ran.out;
    SpoolConnection spool = open_spool(ran.home / ".zup/vellery/agent");
    EXPECT_EQ(count_spool_messages(spool, true), 2);
    runner::platform::remove_tree_quietly(ran.home);
}

TEST_F(RecordedCases, RunsThatOverlapAreStartedTogether) {
    const std::string script = failing_case([] {
        FixtureHome home = create_fixture_home();
        create_perch(home.path(), "agent", "session-1");
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&home] {
                ToolRunSpec spec;
                spec.args = {"--script", "sleep=300"};
                spec.spawn_failure = spec.wait_failure = spec.write_failure = "fake";
                spec.home = home.path();
                run_tool(tool_exe_path(), spec);
            });
        }
        for (std::thread& t : threads) t.join();
        runner::fail("the case's check");
    });
    ASSERT_FALSE(script.empty());
    EXPECT_NE(script.find("3.code\" ) &\nwait\n"), std::string::npos) << script;
    const ScriptRun ran = run(script, tool_exe_path());
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("every run did what the suite saw; the failure of the case says what it expected\n"),
              std::string::npos)
        << ran.out;
    runner::platform::remove_tree_quietly(ran.home);
}

// A file larger than the bound is not read into the log, nor carried by
// the script: it is said to be left out.
TEST_F(RecordedCases, LeaveOutFilesAboveTheBoundAndSaySo) {
    const std::string big(RunLog::kLargestFile + 1, 'x');
    const std::string script = failing_case([&big] {
        FixtureHome home = create_fixture_home();
        write_file_or_fail(home.path() / ".zup" / "big", big, "big");
        ToolRunSpec spec;
        spec.args = {"--script", "exit=0"};
        spec.spawn_failure = spec.wait_failure = spec.write_failure = "fake";
        spec.home = home.path();
        run_tool(tool_exe_path(), spec);
        write_file_or_fail(home.path() / ".zup" / "big", big + "y", "big");
        write_file_or_fail(home.path() / ".zup" / "small", "s", "small");
        run_tool(tool_exe_path(), spec);
        runner::fail("the case's check");
    });
    ASSERT_FALSE(script.empty());
    EXPECT_LT(script.size(), 100000U);
    const ScriptRun ran = run(script, tool_exe_path());
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("note: .zup/big (4194305 bytes) is too large for the script and left out of the home\n"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("step 2: note: the case changed .zup/big (4194306 bytes) before this run; too large for "
                           "the script, it is left as it is\n"),
              std::string::npos)
        << ran.out;
    EXPECT_FALSE(fs::exists(ran.home / ".zup" / "big"));
    EXPECT_EQ(read_file(ran.home / ".zup" / "small"), "s");
    runner::platform::remove_tree_quietly(ran.home);
}

// A run whose standard output was longer than the log keeps is not
// compared: the script cannot know the rest, and a sound rerun would
// read as one that differs.
TEST_F(RecordedCases, LeaveOutTheOutputOfARunLongerThanTheLogKeeps) {
    const std::string script = failing_case([] {
        FixtureHome home = create_fixture_home();
        ToolRunSpec spec;
        spec.args = {"--script", "fill-out=" + std::to_string(kTranscriptOutputBytes * 2) + ":x"};
        spec.spawn_failure = spec.wait_failure = spec.write_failure = "fake";
        spec.home = home.path();
        run_tool(tool_exe_path(), spec);
        spec.args = {"--script", "out=short\\n"};
        run_tool(tool_exe_path(), spec);
        runner::fail("the case's check");
    });
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.find("check_stdout 1\n"), std::string::npos) << script;
    EXPECT_NE(script.find("check_stdout 2\n"), std::string::npos) << script;
    const ScriptRun ran = run(script, tool_exe_path());
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("step 2: standard output is what the suite saw (6 bytes)\n"), std::string::npos) << ran.out;
    runner::platform::remove_tree_quietly(ran.home);
}

// A run whose host went away is made so again: standard output is a pipe
// whose reader is gone before any byte, or takes the first N bytes and
// closes it; the tool meets the closed pipe (the stand-in says so on
// standard error), and what the reader took compares with what the suite
// read. Under both shells a host's hook may run in.
struct CutCase {
    const char* what;
    std::size_t bytes;
    std::size_t body_bytes;  // of the message the cut check hands over
    const char* stderr_says;
    bool next_check_hands_it_over;  // the message stayed pending
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }
};

class ReproCuts : public RecordedCases, public testing::WithParamInterface<CutCase> {};

TEST_P(ReproCuts, MakeTheSamePipe) {
    const CutCase& c = GetParam();
    const std::string body = "cut body " + std::string(c.body_bytes, 'x');
    const std::string script = failing_case([&] {
        FixtureHome home = create_fixture_home();
        create_perch(home.path(), "agent", "session-1");
        stand_in(home.path(), {"deliver", "agent", "friend"}, body + "\n");
        RunFault cut;
        cut.stdout_reader_bytes = c.bytes;
        cut.what = "its host read " + std::to_string(c.bytes) + " bytes and went away";
        ToolRunSpec spec;
        spec.args = {"hook-check"};
        spec.env = home_variables(home.path());
        spec.env.emplace_back("VELL_SESSION_ID", "session-1");
        spec.input = hook_check_event("session-1");
        spec.spawn_failure = spec.wait_failure = spec.write_failure = "stand-in";
        spec.home = home.path();
        spec.fault = cut;
        run_tool(kVellExe, spec);
        stand_in(home.path(), {"hook-check"}, hook_check_event("session-1"), "session-1");
        runner::fail("the case's check");
    });
    ASSERT_FALSE(script.empty());
    EXPECT_NE(script.find("need_tracer"), std::string::npos) << "the fault's helpers are there";
    EXPECT_NE(script.find("check_stdout 2\n"), std::string::npos) << "what the host read is compared:\n" << script;
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        const ScriptRun ran = run(script, kVellExe, "", shell);
        EXPECT_EQ(ran.status, kReproduced) << shell << "\n" << ran.out << ran.err;
        ASSERT_FALSE(ran.runs.empty()) << shell;
        EXPECT_EQ(read_file(ran.runs / "2.out").size(), c.bytes) << shell;
        EXPECT_NE(read_file(ran.runs / "2.err").find(c.stderr_says), std::string::npos)
            << shell << ": " << read_file(ran.runs / "2.err");
        EXPECT_EQ(read_file(ran.runs / "3.out").find("cut body") != std::string::npos, c.next_check_hands_it_over)
            << shell << ": " << read_file(ran.runs / "3.out");
        runner::platform::remove_tree_quietly(ran.home);
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostGoneBeforeAnyByteOrAfterN, ReproCuts,
    testing::Values(CutCase{"reader_closed_before_any_byte", 0, 10, "they stay pending", true},
                    // Past a pipe's 64 KiB, so that the tool is still writing
                    // when the reader goes.
                    CutCase{"reader_takes_100_bytes_of_200_KB", 100, 200000, "the write failed partway", false}),
    [](const testing::TestParamInfo<CutCase>& param) { return std::string(param.param.what); });

// A run killed at a moment is killed so again (timeout(1), SIGKILL); where
// there is no timeout(1), the script says so and exits 77 without a run.
TEST_F(ReproScripts, ARunKilledAtAMomentIsKilledAtItAgain) {
    ReproCase repro;
    repro.title = "moment";
    ReproStep step = fake_step({"sleep=5000"});
    step.kill_after_ms = 150;
    step.exit_code = -9;
    step.trouble = "killed 150 ms after its start";
    repro.steps.push_back(step);
    const std::string script = repro_script(repro);
    EXPECT_NE(script.find("timeout -s KILL 0.150 \"$VELL\" '--script' 'sleep=5000'"), std::string::npos) << script;

    const auto start = std::chrono::steady_clock::now();
    const ScriptRun ran = run(script, tool_exe_path(), path_with({"timeout", "sleep", "dd"}));
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("step 1: exit code 137, as the suite saw\n"), std::string::npos) << ran.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    runner::platform::remove_tree_quietly(ran.home);

    const ScriptRun without = run(script, tool_exe_path(), path_with({"sleep", "dd"}));
    EXPECT_EQ(without.status, kCannotReplay) << without.out << without.err;
    EXPECT_NE(without.out.find("cannot replay here: the suite killed vell at a moment of its run, which this script "
                               "does with timeout(1), and there is none here\n"),
              std::string::npos)
        << without.out;
    EXPECT_EQ(without.out.find("step 1:"), std::string::npos) << "no run was made:\n" << without.out;
    EXPECT_FALSE(fs::exists(without.home)) << "its home is removed";
}

// A run the suite made under strace needs strace, able to trace: when it
// is missing, or cannot trace here (ptrace refused, as in many containers:
// strace says so and exits 1), the script says so, shows what strace said,
// escaped, and exits 77 before any run. Where strace can trace, the kill
// at the call is made again.
struct TracerCase {
    const char* what;
    std::string strace_text;  // a fake strace's script; empty: none at the path
    std::string dir_name;     // of the directory that holds it
    int status;
    std::vector<std::string> lines;  // each in the script's output
    friend void PrintTo(const TracerCase& c, std::ostream* os) { *os << c.what; }
};

class ReproTracers : public ReproScripts, public testing::WithParamInterface<TracerCase> {};

TEST_P(ReproTracers, ExitWithTheirOwnStatusWhereStraceCannotTrace) {
    const TracerCase& c = GetParam();
    const fs::path dir = dir_ / c.dir_name;
    fs::create_directories(dir);
    const fs::path strace = dir / "strace";
    if (!c.strace_text.empty()) {
        std::ofstream(strace, std::ios::binary) << c.strace_text;
        fs::permissions(strace, fs::perms::owner_all);
    }
    ReproCase repro;
    repro.title = "traced";
    ReproStep step = fake_step({"out=x"});
    step.wrapper = {strace.string(), "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                    "-e", "inject=write:signal=KILL:when=1"};
    step.exit_code = -9;
    repro.steps.push_back(step);
    const ScriptRun ran = run(repro_script(repro), tool_exe_path());
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    for (const std::string& line : c.lines) EXPECT_NE(ran.out.find(line), std::string::npos) << line << "\n" << ran.out;
    EXPECT_EQ(ran.out.find("step 1:"), std::string::npos) << "no run was made:\n" << ran.out;
    EXPECT_FALSE(fs::exists(ran.home));
    EXPECT_FALSE(has_control_bytes(ran.out)) << ran.out;
    EXPECT_FALSE(has_control_bytes(ran.err)) << ran.err;
}

const std::string kRefusedTrace =
    "#!/bin/sh\n"
    "printf 'strace: ptrace(PTRACE_TRACEME, ...): Operation not permitted\\n\\033[2J+++ exited with 1 +++\\n' >&2\n"
    "exit 1\n";

INSTANTIATE_TEST_SUITE_P(
    MissingOrRefused, ReproTracers,
    testing::Values(
        TracerCase{"no_strace", "", "bin", kCannotReplay,
                   {"cannot replay here: the suite ran vell under ", "/bin/strace, to kill or hold it at a chosen "
                    "call, and there is no such program here\n"}},
        TracerCase{"ptrace_refused", kRefusedTrace, "bin", kCannotReplay,
                   {"/bin/strace -V: exit status 1, and on standard error:\n",
                    "    strace: ptrace(PTRACE_TRACEME, ...): Operation not permitted$\n",
                    "    \\033[2J+++ exited with 1 +++$\n",
                    "cannot replay here: ", "/bin/strace cannot trace a program here (ptrace is not allowed, or "
                    "strace is not what it was)\n"}},
        // A path that would act on the terminal is said escaped.
        TracerCase{"path_with_control_bytes", "", "-bin\x1b]0;T\x07", kCannotReplay,
                   {"/-bin\\x1b]0;T\\x07/strace, to kill or hold it at a chosen call"}}),
    [](const testing::TestParamInfo<TracerCase>& param) { return std::string(param.param.what); });

// Whether the fake tool makes the calls of the plain build (a sanitizer's
// runtime makes others, so its k-th write is another one there).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REPRO_TOOL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REPRO_TOOL_SANITIZED 1
#endif

TEST_F(ReproScripts, AKillAtACallIsMadeAgainWhereStraceCanTrace) {
    if (kill_mode() != KillMode::at_call) GTEST_SKIP() << "strace cannot trace here";
#ifdef REPRO_TOOL_SANITIZED
    GTEST_SKIP() << "a sanitizer build's tool makes other calls than the plain one";
#endif
    ReproCase repro;
    repro.title = "traced";
    ReproStep step = fake_step({"err=before\\n", "out=never"});
    step.wrapper = kill_at_call("write", 2).wrapper;
    step.exit_code = -9;
    step.stdout_bytes = "";
    repro.steps.push_back(step);
    const ScriptRun ran = run(repro_script(repro), tool_exe_path());
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("step 1: exit code 137, as the suite saw\n"), std::string::npos) << ran.out;
    // Killed at its second write: the first went out, the second never did.
    EXPECT_EQ(read_file(ran.runs / "1.err").substr(0, 7), "before\n");
    EXPECT_EQ(read_file(ran.runs / "1.out"), "");
    runner::platform::remove_tree_quietly(ran.home);
}

// What a host read of a run it cut, as the suite keeps it for the script,
// is written by escapes like every other output: a leading "-" and the
// control bytes never stand raw in the script, and come back byte for byte.
TEST_F(ReproScripts, WhatACutRunsHostReadIsWrittenEscaped) {
    const std::string bytes = "-n\x1b[2J\x01\x7f\xe2\x80\xae";
    ReproCase repro;
    repro.title = "cut";
    ReproStep step = fake_step({"out=-n\\x1b[2J\\x01\\x7f\\xe2\\x80\\xae and the rest"});
    step.stdout_reader_bytes = bytes.size();
    step.exit_code = 0;
    step.stdout_bytes = bytes;
    step.trouble = "its host read " + std::to_string(bytes.size()) + " bytes and went away";
    repro.steps.push_back(step);
    const std::string script = repro_script(repro);
    EXPECT_FALSE(has_control_bytes(script)) << script;
    EXPECT_NE(script.find("printf '\\055n\\033[2J\\001\\177\\342\\200\\256' >>\"$S/1.saw\""), std::string::npos)
        << script;
    const ScriptRun ran = run(script, tool_exe_path());
    EXPECT_EQ(ran.status, kReproduced) << ran.out << ran.err;
    EXPECT_EQ(read_file(ran.runs / "1.out"), bytes);
    EXPECT_EQ(read_file(ran.runs / "1.saw"), bytes);
    EXPECT_FALSE(has_control_bytes(ran.out)) << ran.out;
    runner::platform::remove_tree_quietly(ran.home);
}

TEST(ShWord, QuotesAllButPlainWords) {
    EXPECT_EQ(sh_word("/tmp/vell-repro-1-aB/case_1.sh"), "/tmp/vell-repro-1-aB/case_1.sh");
    EXPECT_EQ(sh_word(""), "''");
    EXPECT_EQ(sh_word("~/a b"), "'~/a b'");
    EXPECT_EQ(sh_word("it's $x"), "'it'\\''s $x'");
}

TEST(PrintfOctal, EscapesAllButPlainCharacters) {
    EXPECT_EQ(printf_octal("ab Z09_-./:,+=@{\"}$`~"), "ab Z09_-./:,+=@{\"}$`~");
    EXPECT_EQ(printf_octal(std::string("'\\%\0\n\x7f\xff", 7)), "\\047\\134%%\\000\\012\\177\\377");
    // A leading "-" would make the format an option.
    EXPECT_EQ(printf_octal("-n x-"), "\\055n x-");
    EXPECT_EQ(printf_octal("--"), "\\055-");
}

}  // namespace
}  // namespace vell_testing
