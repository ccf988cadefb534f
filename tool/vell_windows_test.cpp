// Black-box tests of the stand-in tool against what only Windows has: the
// turn at the spool held by another process through LockFileEx, a file held
// open by another process while the tool replaces it, and names that are no
// UTF-16 text.

#include <windows.h>

#include <chrono>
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

// An open file, closed on destruction.
class OpenFile {
public:
    OpenFile(const fs::path& path, DWORD share)
        : h_(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr)) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { close(); }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    void close() {
        if (valid()) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// The turn of vell processes at a spool, as another process takes it: an
// exclusive lock on the byte of spool.db at 2^62.
class HeldTurn {
public:
    explicit HeldTurn(const fs::path& perch)
        : file_(perch / "spool.db", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
        OVERLAPPED at{};
        at.OffsetHigh = 0x40000000;
        locked_ = file_.valid() && ::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                                1, 0, &at);
    }
    bool locked() const { return locked_; }
    void release() {
        OVERLAPPED at{};
        at.OffsetHigh = 0x40000000;
        if (locked_) ::UnlockFileEx(file_.get(), 0, 1, 0, &at);
        locked_ = false;
        file_.close();
    }
    ~HeldTurn() { release(); }

private:
    OpenFile file_;
    bool locked_ = false;
};

// While another process holds the turn, a deliver waits, storing nothing,
// and the holder letting go wakes it at once: with a turn limit of ten
// minutes it finishes long before the limit.
TEST_F(Vell, DeliverWaitsForItsTurnAtTheSpool) {
    fs::path p = perch("a", "s");
    sql(p, "");
    HeldTurn turn(p);
    ASSERT_TRUE(turn.locked());
    const fs::path waiting = home_ / "waiting";
    auto deliverer = start_paused("turn-busy", waiting, {"deliver", "a", "bob"}, "after my turn\n",
                                  {{"VELL_TURN_LIMIT_MS", "600000"}});
    EXPECT_TRUE(deliverer->reaches(waiting)) << "the deliver did not find the turn taken";
    fs::remove(waiting);
    EXPECT_TRUE(rows(p).empty()) << "the deliver did not wait for its turn";
    turn.release();
    const Result d = deliverer->finish();
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "after my turn", 0}}));
}

// A turn held past the busy limit: deliver waits until its deadline, then
// gives up and says so, also when the deadline has passed before the wait
// began; hook-check fails open and keeps its messages pending and announced.
TEST_F(Vell, ATurnHeldPastTheLimitRefusesTheDeliverAndKeepsMessagesPending) {
    fs::path p = perch("a", "s");
    sql(p, "INSERT INTO messages (from_id, body, created_at) VALUES ('f', 'pending', 0)");
    std::ofstream(p / ".has-messages");
    const auto before = rows(p);
    HeldTurn turn(p);
    ASSERT_TRUE(turn.locked());

    const std::string refusal = "vell deliver: cannot store the message: the spool stayed locked by another vell "
                                "process for longer than 5000 ms (spool ";
    const Result d = BackgroundRun(kVellExe, {"deliver", "a", "bob"}, "refused\n", tool_env()).finish();
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.err.rfind(refusal, 0), 0u) << d.err;

    const fs::path waiting = home_ / "waiting";
    auto late = start_paused("turn-busy", waiting, {"deliver", "a", "bob"}, "refused\n");
    ASSERT_TRUE(late->reaches(waiting));
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // the deadline was set before the point
    fs::remove(waiting);
    const Result l = late->finish();
    EXPECT_EQ(l.code, 1);
    EXPECT_EQ(l.err.rfind(refusal, 0), 0u) << l.err;

    const Result c = check("s");
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("vell hook-check: cannot begin the delivery: the spool stayed locked"), std::string::npos)
        << c.err;
    EXPECT_EQ(rows(p), before);
    EXPECT_TRUE(fs::exists(p / ".has-messages"));

    turn.release();
    EXPECT_EQ(context(check("s")), "<vell_messages>\n<message from=\"f\">pending</message>\n</vell_messages>");
}

// NTFS takes a name that is no UTF-16 text (a lone surrogate): such an entry
// of vellery names no agent, and the session lookup passes over it to the
// perches it can read, also when it claims the session itself. (Wine refuses
// such names: there the test has nothing to create.)
TEST_F(Vell, AnEntryNamedByALoneSurrogateDoesNotStopTheSessionLookup) {
    std::wstring odd = vellery().native() + L"\\a";
    odd += static_cast<wchar_t>(0xD800);
    if (!::CreateDirectoryW(odd.c_str(), nullptr))
        GTEST_SKIP() << "this file system refuses a name with a lone surrogate (error " << ::GetLastError() << ")";
    const HANDLE info = ::CreateFileW((odd + L"\\info.json").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(info, INVALID_HANDLE_VALUE);
    const std::string claim = R"({"vell_id":"a?","session_id":"s"})";
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(info, claim.data(), static_cast<DWORD>(claim.size()), &written, nullptr));
    ::CloseHandle(info);
    const fs::path b = perch("b", "s");

    const Result i = idle("s");
    EXPECT_EQ(i.code, 0);
    EXPECT_EQ(i.err, "");
    EXPECT_TRUE(fs::exists(b / ".idle-ready"));
    EXPECT_EQ(nlohmann::json::parse(read_file(vellery() / ".session-cache")).at("s"), "b");
}

// Another process reading the session cache (opened without FILE_SHARE_DELETE)
// keeps it from being replaced: the tool waits for it a while, and gives up
// on the cache alone, leaving no temporary file, when it stays open.
TEST_F(Vell, SessionCacheIsReplacedOnceItsReaderLetsGo) {
    perch("a", "sa");
    perch("b", "sb");
    ASSERT_EQ(check("sa").code, 0);
    const fs::path cache = vellery() / ".session-cache";
    const std::string first = read_file(cache);
    ASSERT_NE(first, "");

    {
        OpenFile reader(cache, FILE_SHARE_READ);
        ASSERT_TRUE(reader.valid());
        const Result held = idle("sb");  // the whole run under the reader
        EXPECT_EQ(held.code, 0) << held.err;
        EXPECT_TRUE(fs::exists(vellery() / "b" / ".idle-ready"));
    }
    EXPECT_EQ(read_file(cache), first) << "replaced while another process held it";

    OpenFile reader(cache, FILE_SHARE_READ);
    ASSERT_TRUE(reader.valid());
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader.close();
    });
    const Result waited = idle("sb");
    let_go.join();
    EXPECT_EQ(waited.code, 0) << waited.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(cache)), nlohmann::json::parse(R"({"sa":"a","sb":"b"})"));
    for (const auto& e : fs::directory_iterator(vellery()))
        EXPECT_EQ(u8(e.path().filename()).find(".tmp"), std::string::npos) << "temporary cache left behind";
}

}  // namespace
