// Black-box tests of the stand-in tool that need what only POSIX systems
// have: an flock held from the test, a signal mask passed on through exec,
// symbolic links, a shell, /dev/full, FIFOs, and xmllint as the build
// machine's XML reader. (vell_windows_test.cpp holds the Windows forms of the
// turn.)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.hpp"
#include "tool/test_home.hpp"

namespace {

using namespace vell_tool_testing;
using vell_common::testing::read_file;

using Vell = VellHome;

// The wait for the turn ends at its deadline (5 s), with the refusal, however
// the process was started and whenever the wait begins: with every signal
// blocked (a mask survives exec, and an agent host may start its hooks so),
// and when the deadline has passed before the wait is entered (held at the
// point where the turn was found taken for longer than the limit).
TEST_F(Vell, TheWaitForTheTurnEndsAtItsDeadline) {
    struct Case {
        const char* label;
        bool signals_blocked;
        bool held_past_the_deadline;
    };
    for (const Case& c : {Case{"every signal blocked at exec", true, false},
                          Case{"the deadline passed before the wait began", false, true}}) {
        fs::remove_all(vellery());
        const fs::path p = perch("a", "s");
        sql(p, "");
        HeldTurn turn(p);
        ASSERT_TRUE(turn.locked()) << c.label;
        const fs::path waiting = home_ / "waiting";
        std::unique_ptr<BackgroundRun> deliverer;
        if (c.signals_blocked) {
            deliverer = std::make_unique<BackgroundRun>(kExecWithSignalsBlockedExe,
                                                        std::vector<std::string>{kVellExe, "deliver", "a", "bob"},
                                                        "refused\n", tool_env());
        } else {
            deliverer = start_paused("turn-busy", waiting, {"deliver", "a", "bob"}, "refused\n");
            ASSERT_TRUE(deliverer->reaches(waiting)) << c.label;
            std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // the deadline was set before the point
            fs::remove(waiting);
        }
        const Result d = deliverer->finish();
        EXPECT_EQ(d.code, 1) << c.label;
        EXPECT_EQ(d.err.rfind("vell deliver: cannot store the message: the spool stayed locked by another vell "
                              "process for longer than 5000 ms (spool ",
                              0),
                  0u)
            << c.label << ": " << d.err;
        EXPECT_TRUE(rows(p).empty()) << c.label;
    }
}

// Once its message is committed, a deliver has succeeded: a marker that
// cannot be made is only a warning, since a caller retrying on failure would
// store the message twice.
TEST_F(Vell, DeliverSucceedsWhenOnlyItsMarkerCannotBeMade) {
    fs::path p = perch("a", "s");
    fs::create_symlink(home_ / "nowhere", p / ".has-messages");  // never followed, never replaced
    Result d = deliver("a", "bob", "hello\n");
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err.rfind("vell deliver: warning: the message is stored, but its marker ", 0), 0u) << d.err;
    EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "hello", 0}}));
    EXPECT_EQ(context(check("s")), "<vell_messages>\n<message from=\"bob\">hello</message>\n</vell_messages>");
}

// A hook-check whose output cannot be written puts the messages it took back
// to pending: through a full device, a closed descriptor and a broken pipe.
TEST_F(Vell, MessagesStayPendingWhenTheOutputCannotBeWritten) {
    fs::path p = perch("a", "s");
    ASSERT_EQ(deliver("a", "bob", "hello\n").code, 0);
    const runner::platform::EnvOverrides env = {{"HOME", u8(home_)}, {"ZUP_HOME", u8(home_ / ".zup")}};
    // A full device, a closed descriptor, and a pipe whose reader is gone
    // (the write fails with EPIPE; a default SIGPIPE would kill the hook).
    const std::string fifo = (home_ / "fifo").string();
    for (const char* redirect : {">/dev/full", ">&-", "pipe"}) {
        const std::string script = std::string(redirect) == "pipe"
                                       ? "mkfifo \"$1\" && exec 4<>\"$1\" 5>\"$1\" 4<&- && exec \"$0\" hook-check >&5"
                                       : std::string("exec \"$0\" hook-check ") + redirect;
        Result r = run_program("/bin/sh", {"-c", script, kVellExe, fifo}, event("s"), env);
        EXPECT_EQ(r.code, 0) << redirect;
        EXPECT_NE(r.err.find("cannot write the messages to standard output; they stay pending"), std::string::npos)
            << redirect << ": " << r.err;
        EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 1) << redirect;
        EXPECT_TRUE(fs::exists(p / ".has-messages")) << redirect;
    }
    EXPECT_EQ(context(check("s")), "<vell_messages>\n<message from=\"bob\">hello</message>\n</vell_messages>");
}

// A hook-check whose standard output is the write end of a pipe in
// non-blocking mode (a host may leave its end so, and the mode is shared),
// with its standard input and error files of the home; the test reads the
// pipe as a host would.
class NonBlockingOutputRun {
public:
    NonBlockingOutputRun(const fs::path& dir, const std::string& input) : err_file_(dir / "err.txt") {
        std::ofstream(dir / "event.json", std::ios::binary) << input;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        read_end_ = ends[0];
        write_end_ = ends[1];
        ::fcntl(write_end_, F_SETFL, ::fcntl(write_end_, F_GETFL) | O_NONBLOCK);
    }
    NonBlockingOutputRun(const NonBlockingOutputRun&) = delete;
    NonBlockingOutputRun& operator=(const NonBlockingOutputRun&) = delete;
    ~NonBlockingOutputRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {read_end_, write_end_})
            if (fd >= 0) ::close(fd);
    }

    // Fills the pipe before the tool starts, so that none of its output fits.
    void fill() {
        const std::string junk(4096, 'j');
        while (::write(write_end_, junk.data(), junk.size()) > 0) filled_ = true;
    }

    void start(const std::string& program, const std::string& input_file,
               const std::vector<std::string>& environment) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, write_end_, 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("hook-check"), nullptr};
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << std::strerror(rc);
        if (rc != 0) pid_ = -1;
        ::close(write_end_);  // the tool holds the only write end now
        write_end_ = -1;
    }

    // Reads the pipe to its end (what the test put in first, then the
    // tool's output); blocking, as the read end is.
    std::string drain() {
        std::string got;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(read_end_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return filled_ ? got.substr(got.find_first_not_of('j') == std::string::npos ? got.size()
                                                                                   : got.find_first_not_of('j'))
                       : got;
    }

    // The tool's exit status, once it has ended (guarded: one still going
    // after 20 s is killed and the test fails).
    int wait() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the check was still going after 20 s";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string err() const { return read_file(err_file_); }

private:
    fs::path err_file_;
    int read_end_ = -1;
    int write_end_ = -1;
    bool filled_ = false;
    pid_t pid_ = -1;
};

// A full non-blocking output (EAGAIN) is no failure of its reader: the
// check waits for room and goes on writing. A reader that waits 0.3 s and
// then drains gets three messages of 40 KB each whole, more than the pipe
// holds at once, and the next check prints nothing, since they were handed
// over once. A pipe kept full until the wait's limit (here 300 ms, in the
// faulty build) is a failure: none of the output went out, so the messages
// stay pending for the next check.
TEST_F(Vell, ANonBlockingOutputIsWaitedForAndLosesNoMessage) {
    struct Case {
        const char* label;
        bool kept_full;
    };
    for (const Case& c : {Case{"the reader drains after 0.3 s", false},
                          Case{"the pipe kept full past the wait's limit", true}}) {
        fs::remove_all(vellery());
        const fs::path p = perch("a", "s");
        std::vector<std::string> bodies;
        std::string expected = "<vell_messages>\n";
        for (int i = 0; i < 3; ++i) {
            bodies.push_back(std::to_string(i) + std::string(40000, static_cast<char>('a' + i)));
            ASSERT_EQ(deliver("a", "bob", bodies.back() + "\n").code, 0) << c.label;
            expected += "<message from=\"bob\">" + bodies.back() + "</message>\n";
        }
        expected += "</vell_messages>";

        NonBlockingOutputRun run(home_, event("s"));
        if (c.kept_full) {
            run.fill();
            run.start(kVellFaultyExe, u8(home_ / "event.json"),
                      runner::platform::merged_environment(environ, tool_env({{"VELL_OUTPUT_WAIT_LIMIT_MS", "300"}})));
        } else {
            run.start(kVellExe, u8(home_ / "event.json"), runner::platform::merged_environment(environ, tool_env()));
        }
        std::string out;
        int code = -1;
        if (c.kept_full) {
            code = run.wait();
            out = run.drain();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            out = run.drain();
            code = run.wait();
        }
        EXPECT_EQ(code, 0) << c.label;
        const std::string err = run.err();
        if (c.kept_full) {
            EXPECT_EQ(out, "") << c.label;
            EXPECT_EQ(err, "vell hook-check: cannot write the messages to standard output; they stay pending\n")
                << c.label;
            EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 3) << c.label;
            EXPECT_EQ(context(check("s")), expected) << c.label << ": the next check";
        } else {
            EXPECT_EQ(err, "") << c.label;
            ASSERT_TRUE(nlohmann::json::accept(out)) << c.label << ": " << out.size() << " bytes read";
            EXPECT_EQ(context(Result{out, "", 0}), expected) << c.label;
            EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3) << c.label;
        }
        const Result next = check("s");
        EXPECT_EQ(next.out, "") << c.label << ": messages handed over twice";
        EXPECT_EQ(next.err, "") << c.label;
    }
}

// The partial write as a host makes it: the reader of a pipe takes the first
// 100 bytes of 100 messages of 2000 bytes each and goes away (vell ignores
// SIGPIPE), so the write stops partway past what the pipe holds. Every
// message counts as handed over, none is put back, and the next check hands
// none of them again.
TEST_F(Vell, AReaderThatGoesAwayPartwayGetsNoMessageTwice) {
    const fs::path p = perch("a", "s");
    seed_a_large_output(p);
    const Result cut = run_program("/bin/sh", {"-c", "\"$0\" hook-check | head -c 100 >/dev/null", kVellExe},
                                   event("s"), tool_env());
    EXPECT_EQ(cut.code, 0) << cut.err;
    expect_no_message_twice_after_the_cut(p, "s", cut.err);
}

// A put-back that meets the turn of another vell process held past the busy
// limit waits it out and puts the messages back; one whose own deadline
// passes while the turn stays held gives up then, with every signal blocked
// too (a mask survives exec), and says the messages are lost.
TEST_F(Vell, APutBackWaitsOutAHeldTurnUntilItsOwnDeadline) {
    put_back_against_a_held_turn("the turn held past a busy limit of 300 ms", {{"VELL_TURN_LIMIT_MS", "300"}}, true);
    put_back_against_a_held_turn("every signal blocked, the turn held past the put-back's 1000 ms",
                                 {{"VELL_PUT_BACK_LIMIT_MS", "1000"}}, false, {kExecWithSignalsBlockedExe});
}

// A check whose commit fails as the disk reports an error at fsync (strace
// makes every fsync and fdatasync of the run fail with EIO) prints nothing
// and leaves the message pending; the next check hands it over once.
TEST_F(Vell, ACheckWhoseFsyncFailsPrintsNothingAndTheNextHandsTheMessageOverOnce) {
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace) || run_program(strace, {"-o", "/dev/null", "/bin/true"}, "", {}).code != 0)
        GTEST_SKIP() << "strace is not installed or may not trace here";
    fs::path p = perch("a", "s");
    ASSERT_EQ(deliver("a", "bob", "hello once\n").code, 0);
    const Result failed = run_program(strace,
                                      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e",
                                       "inject=fsync,fdatasync:error=EIO", kVellExe, "hook-check"},
                                      // LeakSanitizer cannot run under a tracer.
                                      event("s"), tool_env({{"ASAN_OPTIONS", "detect_leaks=0"}}));
    EXPECT_EQ(failed.code, 0) << failed.err;
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("vell hook-check: cannot commit the delivery: disk I/O error", 0), 0u) << failed.err;
    EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "hello once", 0}}));
    EXPECT_TRUE(fs::exists(p / ".has-messages"));

    EXPECT_EQ(context(check("s")), "<vell_messages>\n<message from=\"bob\">hello once</message>\n</vell_messages>");
    EXPECT_EQ(check("s").out, "");
    EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "hello once", 1}}));
}

// A put-back that meets an I/O error (strace makes fdatasync fail with EIO
// from the put-back's first sync on, with standard output /dev/full) tries
// again after a short pause within its deadline: an error that passes after
// one failed sync leaves the messages pending for the next check, which
// hands them over once; one that lasts past the deadline (here 1000 ms, in
// the faulty build) loses them, and the check says so and how often it tried.
TEST_F(Vell, APutBackThatMeetsAnIoErrorTriesAgainUntilItsDeadline) {
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace) || run_program(strace, {"-o", "/dev/null", "/bin/true"}, "", {}).code != 0)
        GTEST_SKIP() << "strace is not installed or may not trace here (dev.sh installs it)";
    // LeakSanitizer cannot run under a tracer.
    const auto env = tool_env({{"ASAN_OPTIONS", "detect_leaks=0"}, {"VELL_PUT_BACK_LIMIT_MS", "1000"}});
    const fs::path trace = home_ / "trace.txt";
    auto check_to_full_device = [&](const std::string& vell, const std::vector<std::string>& strace_args) {
        std::vector<std::string> args{"-c", "exec \"$@\" >/dev/full", "sh", strace, "-f", "-qq", "-o", u8(trace)};
        args.insert(args.end(), strace_args.begin(), strace_args.end());
        args.insert(args.end(), {vell, "hook-check"});
        return run_program("/bin/sh", args, event("s"), env);
    };
    struct Case {
        const char* label;
        const char* when;  // of the put-back's syncs: "+" for every one
        bool put_back;
    };
    for (const Case& c : {Case{"one sync fails", "", true}, Case{"every sync fails", "+", false}}) {
        fs::remove_all(vellery());
        const fs::path p = perch("a", "s");
        ASSERT_EQ(deliver("a", "bob", "first\n").code, 0) << c.label;
        ASSERT_EQ(deliver("a", "eve", "second\n").code, 0) << c.label;

        // How many syncs the take makes: those before the failed write.
        const Result counted = check_to_full_device(kVellExe, {"-e", "trace=fdatasync,write"});
        ASSERT_EQ(counted.code, 0) << c.label << ": " << counted.err;
        ASSERT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2) << c.label << counted.err;
        const std::string lines = read_file(trace);
        const std::size_t write_at = lines.find("write(1, ");
        ASSERT_NE(write_at, std::string::npos) << lines;
        std::size_t syncs = 0;
        for (std::size_t at = lines.find("fdatasync("); at < write_at; at = lines.find("fdatasync(", at + 1)) ++syncs;
        ASSERT_GT(syncs, 0u) << lines;
        ASSERT_NE(lines.find("fdatasync(", write_at), std::string::npos) << "the put-back made no sync: " << lines;

        const std::string when = std::to_string(syncs + 1) + c.when;
        const Result failed = check_to_full_device(
            c.put_back ? kVellExe : kVellFaultyExe,
            {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=" + when});
        EXPECT_EQ(failed.code, 0) << c.label;
        if (c.put_back) {
            EXPECT_EQ(failed.err, "vell hook-check: cannot write the messages to standard output; they stay pending\n")
                << c.label;
            EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "first", 0}, {2, "eve", "second", 0}})) << c.label;
            EXPECT_TRUE(fs::exists(p / ".has-messages")) << c.label;
            EXPECT_EQ(context(check("s")),
                      "<vell_messages>\n<message from=\"bob\">first</message>\n<message from=\"eve\">second</message>\n"
                      "</vell_messages>")
                << c.label;
        } else {
            EXPECT_EQ(failed.err.rfind("vell hook-check: cannot write the messages to standard output, and the 2 "
                                       "messages it took are lost, left marked delivered: cannot commit putting the "
                                       "messages back to pending: disk I/O error",
                                       0),
                      0u)
                << c.label << ": " << failed.err;
            EXPECT_NE(failed.err.find(" times within 1000 ms)\n"), std::string::npos) << c.label << ": " << failed.err;
            EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "first", 1}, {2, "eve", "second", 1}})) << c.label;
            EXPECT_FALSE(fs::exists(p / ".has-messages")) << c.label << ": lost messages are announced";
        }
        EXPECT_EQ(check("s").out, "") << c.label << ": messages handed over twice";
    }
}

// An XML reader (xmllint) gets back exactly what was sent, after decoding:
// line ends and tabs in the sender's attribute, carriage returns anywhere,
// characters beyond ASCII, and invalid UTF-8 as U+FFFD. (The characters XML
// 1.0 cannot hold at all come as references that only an XML 1.1-style
// reader takes, which xmllint is not: vell_test.cpp has those.)
TEST_F(Vell, HandedOverTextReadsBackThroughAnXmlReader) {
    if (!fs::exists("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    perch("a", "s");
    const std::string from = "tab\there\nline\rcr \"<&>' \xEF\xBF\xBC";
    const std::string body = "cr\r\nlf\n\ttab <&>\"' \xC2\x85\x7F end \xFF";
    ASSERT_EQ(deliver("a", from, body + "\n").code, 0);
    const std::string xml = context(check("s"));
    auto read_back = [&](const char* xpath) {
        Result r = run_program("/usr/bin/xmllint", {"--xpath", xpath, "-"}, xml, {});
        EXPECT_EQ(r.code, 0) << r.err << xml;
        return r.out.substr(0, r.out.size() - 1);  // xmllint ends the value with a line feed
    };
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(read_back("string(/vell_messages/message/@from)"), from);
    EXPECT_EQ(read_back("string(/vell_messages/message)"), "cr\r\nlf\n\ttab <&>\"' \xC2\x85\x7F end " + fffd);
}

// What Windows reserves (devices, drives, data streams, trailing dots and
// spaces) are ordinary names here: agents so named get their messages.
TEST_F(Vell, NamesWindowsReservesAreOrdinaryAgentsHere) {
    for (const std::string agent : {"aux", "CON", "con.txt", "nul", "COM1", "LPT9", "a:b", "C:", "a.", "a "}) {
        const fs::path p = perch(agent, "s-" + agent);
        const Result d = deliver(agent, "bob", "to " + agent + "\n");
        ASSERT_EQ(d.code, 0) << agent << ": " << d.err;
        EXPECT_EQ(context(check("s-" + agent)),
                  "<vell_messages>\n<message from=\"bob\">to " + agent + "</message>\n</vell_messages>")
            << agent;
        EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "to " + agent, 1}})) << agent;
    }
}

}  // namespace
