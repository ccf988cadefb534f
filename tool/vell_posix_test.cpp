// Black-box tests of the stand-in tool that need what only POSIX systems
// have: an flock held from the test, symbolic links, a shell, /dev/full,
// FIFOs, and xmllint as the build machine's XML reader. (vell_windows_test.cpp holds the Windows forms of the turn.)

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/test_files.hpp"
#include "tool/test_home.hpp"

namespace {

using namespace vell_tool_testing;
using vell_common::testing::read_file;

using Vell = VellHome;

// vell processes take turns at the spool: while another holds its turn (the
// perch's flock), a deliver waits, storing nothing, and goes on as soon as
// the turn is free.
TEST_F(Vell, DeliverWaitsForItsTurnAtTheSpool) {
    fs::path p = perch("a", "s");
    const int turn = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(turn, 0);
    ASSERT_EQ(::flock(turn, LOCK_EX), 0);
    Result d;
    std::thread deliverer([&] { d = deliver("a", "bob", "after my turn\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(rows(p).empty()) << "the deliver did not wait for its turn";
    ::close(turn);  // drops the flock
    deliverer.join();
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "after my turn", 0}}));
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

// The messages are committed as delivered only once the host has them: a
// hook-check whose output cannot be written leaves them pending.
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
        Result r = run_program("/bin/sh", {"-c", script, VELL_EXE, fifo}, event("s"), env);
        EXPECT_EQ(r.code, 0) << redirect;
        EXPECT_NE(r.err.find("cannot write the messages to standard output; they stay pending"), std::string::npos)
            << redirect << ": " << r.err;
        EXPECT_EQ(scalar(p, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 1) << redirect;
        EXPECT_TRUE(fs::exists(p / ".has-messages")) << redirect;
    }
    EXPECT_EQ(context(check("s")), "<vell_messages>\n<message from=\"bob\">hello</message>\n</vell_messages>");
}

// An XML reader (xmllint) gets back exactly what was sent, after decoding:
// line ends and tabs in the sender's attribute, carriage returns anywhere,
// and the characters XML cannot hold as U+FFFD.
TEST_F(Vell, HandedOverTextReadsBackThroughAnXmlReader) {
    if (!fs::exists("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    perch("a", "s");
    const std::string from = "tab\there\nline\rcr \"<&>' \xEF\xBF\xBE";
    const std::string body = "cr\r\nlf\n\ttab <&>\"' \xEF\xBF\xBF end\x01 \xFF";
    ASSERT_EQ(deliver("a", from, body + "\n").code, 0);
    const std::string xml = context(check("s"));
    auto read_back = [&](const char* xpath) {
        Result r = run_program("/usr/bin/xmllint", {"--xpath", xpath, "-"}, xml, {});
        EXPECT_EQ(r.code, 0) << r.err << xml;
        return r.out.substr(0, r.out.size() - 1);  // xmllint ends the value with a line feed
    };
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(read_back("string(/vell_messages/message/@from)"), "tab\there\nline\rcr \"<&>' " + fffd);
    EXPECT_EQ(read_back("string(/vell_messages/message)"),
              "cr\r\nlf\n\ttab <&>\"' " + fffd + " end" + fffd + " " + fffd);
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
