// Black-box tests of the stand-in tool against what only Windows has: the
// turn at the spool held by another process through LockFileEx, and a file
// held open by another process while the tool replaces it.

#include <windows.h>

#include <chrono>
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
// and goes on as soon as the turn is free.
TEST_F(Vell, DeliverWaitsForItsTurnAtTheSpool) {
    fs::path p = perch("a", "s");
    sql(p, "");
    HeldTurn turn(p);
    ASSERT_TRUE(turn.locked());
    Result d;
    std::thread deliverer([&] { d = deliver("a", "bob", "after my turn\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(rows(p).empty()) << "the deliver did not wait for its turn";
    turn.release();
    deliverer.join();
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(rows(p), (std::vector<Row>{{1, "bob", "after my turn", 0}}));
}

// A turn held past the busy limit: deliver gives up and says so, hook-check
// fails open and keeps its messages pending and announced.
TEST_F(Vell, ATurnHeldPastTheLimitRefusesTheDeliverAndKeepsMessagesPending) {
    fs::path p = perch("a", "s");
    sql(p, "INSERT INTO messages (from_id, body, created_at) VALUES ('f', 'pending', 0)");
    std::ofstream(p / ".has-messages");
    const auto before = rows(p);
    HeldTurn turn(p);
    ASSERT_TRUE(turn.locked());

    const Result d = deliver("a", "bob", "refused\n");
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.err.rfind("vell deliver: cannot store the message: the spool stayed locked by another vell process "
                          "for longer than 5000 ms (spool ",
                          0),
              0u)
        << d.err;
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
