// Black-box tests of the stand-in tool against what only Windows has: the
// turn at the spool held by another process through LockFileEx, a file held
// open by another process while the tool replaces it, and names that are no
// UTF-16 text.

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <fstream>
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

// A handle, closed on destruction.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return h_; }
    HANDLE* put() { return &h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void close() {
        if (valid()) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// `path` opened for reading, as another process may hold it open: `share`
// says what it lets others do with the file meanwhile.
HANDLE open_to_read(const fs::path& path, DWORD share) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// The partial write as a host makes it: the reader of a pipe of 4 KiB takes
// the first 100 bytes of 100 messages of 2000 bytes each and closes its end,
// so the write stops partway (a failed WriteFile to a pipe may report none
// of what the reader had). Every message counts as handed over, none is put
// back, and the next check hands none of them again.
TEST_F(Vell, AReaderThatGoesAwayPartwayGetsNoMessageTwice) {
    const fs::path p = perch("a", "s");
    seed_a_large_output(p);
    std::ofstream(home_ / "event.json", std::ios::binary) << event("s");

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle read_end, write_end;
    ASSERT_TRUE(::CreatePipe(read_end.put(), write_end.put(), &inherit, 4096));
    ASSERT_TRUE(::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0));
    Handle input(::CreateFileW((home_ / "event.json").c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle errors(::CreateFileW((home_ / "err.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(input.valid() && errors.valid());

    // The inherited environment with the home variables.
    std::wstring block;
    wchar_t* inherited = ::GetEnvironmentStringsW();
    for (const wchar_t* v = inherited; *v != L'\0'; v += std::wcslen(v) + 1) {
        const std::wstring entry(v);
        if (entry.rfind(L"HOME=", 0) != 0 && entry.rfind(L"ZUP_HOME=", 0) != 0) block += entry + L'\0';
    }
    ::FreeEnvironmentStringsW(inherited);
    block += L"HOME=" + home_.wstring() + L'\0' + L"ZUP_HOME=" + (home_ / ".zup").wstring() + L'\0';

    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = input.get();
    start.hStdOutput = write_end.get();
    start.hStdError = errors.get();
    PROCESS_INFORMATION info{};
    std::wstring command = L"\"" + fs::path(kVellExe).wstring() + L"\" hook-check";
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 block.data(), nullptr, &start, &info))
        << ::GetLastError();
    Handle process(info.hProcess), thread(info.hThread);
    write_end.close();
    input.close();
    errors.close();

    char first[100];
    DWORD got = 0;
    while (got < sizeof first) {
        DWORD n = 0;
        if (!::ReadFile(read_end.get(), first + got, sizeof first - got, &n, nullptr) || n == 0) break;
        got += n;
    }
    EXPECT_EQ(got, sizeof first);
    read_end.close();
    if (::WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 1);
        FAIL() << "the check was still writing 20 s after its reader went away";
    }
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);

    expect_no_message_twice_after_the_cut(p, "s", read_file(home_ / "err.txt"));
}

// A put-back that meets the turn of another vell process held past the busy
// limit waits it out and puts the messages back; one whose own deadline
// passes while the turn stays held gives up then and says the messages are
// lost.
TEST_F(Vell, APutBackWaitsOutAHeldTurnUntilItsOwnDeadline) {
    put_back_against_a_held_turn("the turn held past a busy limit of 300 ms", {{"VELL_TURN_LIMIT_MS", "300"}}, true);
    put_back_against_a_held_turn("the turn held past the put-back's 1000 ms", {{"VELL_PUT_BACK_LIMIT_MS", "1000"}},
                                 false);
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
        Handle reader(open_to_read(cache, FILE_SHARE_READ));
        ASSERT_TRUE(reader.valid());
        const Result held = idle("sb");  // the whole run under the reader
        EXPECT_EQ(held.code, 0) << held.err;
        EXPECT_TRUE(fs::exists(vellery() / "b" / ".idle-ready"));
    }
    EXPECT_EQ(read_file(cache), first) << "replaced while another process held it";

    Handle reader(open_to_read(cache, FILE_SHARE_READ));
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
