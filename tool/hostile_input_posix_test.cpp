// The hostile-input rows that need what only POSIX systems have: FIFOs and
// symbolic links where the tool expects files, a read-only perch and a home
// on a full file system (tmpfs mounts, as root). Same promise as the rest of
// the table: a clear refusal or a hook that fails open, and nothing lost.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool/hostile_input.hpp"

namespace {

using namespace vell_tool_testing;

// Clears the path first because mkfifo fails on a name that exists. A failed ASSERT only returns
// from this function; run_case checks HasFatalFailure after prepare and stops before the tool
// runs.
void make_fifo(const fs::path& path) {
    fs::remove_all(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
}

// A tmpfs mounted for one test, unmounted when the test ends.
class TmpfsMount {
public:
    TmpfsMount() = default;
    // Not copyable: a copy would hold the same mount point and unmount it a second time.
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    ~TmpfsMount() { unmount(); }

    // The reason when no tmpfs can be mounted at `dir`.
    std::optional<std::string> mount(const fs::path& dir, const char* options) {
        if (::geteuid() != 0) return "mounting a tmpfs needs root";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
            return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        // Set only after the mount succeeded, so unmount() does nothing after a failed attempt. A
        // second successful mount would overwrite the first path and leave that one mounted.
        at_ = dir;
        return std::nullopt;
    }
    // A remount replaces the flags instead of adding to them, so those of the first mount are
    // given again next to MS_RDONLY.
    bool remount_read_only() const {
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    void unmount() {
        if (at_.empty()) return;
        // A plain unmount fails while something inside is still in use. MNT_DETACH then takes the
        // mount out of the tree at once, so the directory below can still be cleaned up.
        if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
        at_.clear();
    }

private:
    fs::path at_;
};

std::vector<HostileCase> posix_hostile_cases() {
    std::vector<HostileCase> t;
    const std::string check_s = R"({"session_id":"s"})";

    // The expected context also decides the rows: with one, the pending row must become delivered;
    // with nullopt, nothing may change. Testing `context` after the move works because a
    // moved-from std::optional still reports that it holds a value.
    auto check_case = [&](std::string name, std::optional<Bytes> context,
                          std::function<void(const Fixture&)> prepare) {
        t.push_back({.name = std::move(name), .args = {"hook-check"}, .input = check_s, .context = std::move(context),
                     .rows = context ? Rows::pending_handed_over : Rows::unchanged, .prepare = std::move(prepare)});
    };
    // Opening a FIFO to read blocks until a writer comes, so a tool that simply opened b's
    // info.json would hang here. Session "s" belongs to a, whose own files are intact, so its
    // message is still expected.
    check_case("info_json_of_another_perch_a_fifo", kPendingContext,
               [](const Fixture& fx) { make_fifo(fx.b / "info.json"); });
    check_case("session_cache_a_fifo", kPendingContext,
               [](const Fixture& fx) { make_fifo(fx.vellery / ".session-cache"); });
    t.push_back({.name = "idle_ready_a_fifo", .args = {"hook-idle"}, .input = check_s,
                 .prepare = [](const Fixture& fx) { make_fifo(fx.a / ".idle-ready"); }});
    t.push_back({.name = "has_messages_a_fifo", .args = {"deliver", "a", "friend"}, .input = "hi\n",
                 .rows = Rows::one_more, .stored_body = "hi",
                 .prepare = [](const Fixture& fx) { make_fifo(fx.a / ".has-messages"); }});
    // The link names a file that does not exist, so a tool that followed it would create "planted"
    // in the home. The message itself is stored, hence exit code 0 with only a warning about the
    // marker.
    t.push_back({.name = "has_messages_a_link_out_of_the_home", .args = {"deliver", "a", "friend"}, .input = "hi\n",
                 .exit_code = 0, .err_has = "vell deliver: warning: the message is stored, but its marker",
                 .rows = Rows::one_more, .stored_body = "hi",
                 .prepare =
                     [](const Fixture& fx) {
                         fs::remove(fx.a / ".has-messages");
                         fs::create_symlink(fx.home / "planted", fx.a / ".has-messages");
                     },
                 .verify = [](const Fixture& fx) { EXPECT_FALSE(fs::exists(fx.home / "planted")); }});

    // A spool that is a FIFO.
    const auto fifo_spool = [](const Fixture& fx) { make_fifo(fx.a / "spool.db"); };
    // run_case takes its snapshot of the tree after prepare, so the FIFO is part of it and must
    // still be there afterwards.
    t.push_back({.name = "spool_fifo_deliver", .args = {"deliver", "a", "friend"}, .input = "hi\n", .exit_code = 1,
                 .err_has = "vell deliver: cannot open the spool: disk I/O error", .tree_unchanged = true,
                 .prepare = fifo_spool});
    t.push_back({.name = "spool_fifo_check", .args = {"hook-check"}, .input = check_s,
                 .err_has = "vell hook-check: ", .prepare = fifo_spool, .verify = [](const Fixture& fx) {
                     EXPECT_TRUE(fs::exists(fx.a / ".has-messages")) << "the waiting messages stay announced";
                 }});

    // A perch the tool cannot write, and a home on a full file system.
    t.push_back({.name = "read_only_perch_deliver", .args = {"deliver", "a", "friend"}, .input = "hi\n",
                 .exit_code = 1, .err_has = "vell deliver: cannot store the message: ",
                 .place = Place::read_only_perch});
    // Perch a's pending row cannot be marked delivered here, so it must not be handed over either:
    // no output, and the row stays pending.
    t.push_back({.name = "read_only_perch_check", .args = {"hook-check"}, .input = check_s,
                 .err_has = "vell hook-check: cannot", .place = Place::read_only_perch});
    // A body of 64 KiB needs new space in the file system, and the filler has taken what was left.
    t.push_back({.name = "full_file_system_deliver", .args = {"deliver", "a", "friend"},
                 .input = std::string(64u << 10, 'z'), .exit_code = 1,
                 .err_has = "vell deliver: cannot store the message: database or disk is full",
                 .place = Place::full_file_system});
    t.push_back({.name = "full_file_system_check", .args = {"hook-check"}, .input = check_s,
                 .err_has = "vell hook-check: ", .place = Place::full_file_system});
    return t;
}

class HostileInput : public HostileInputRun, public testing::WithParamInterface<HostileCase> {
protected:
    // The mount goes first, so that the steps after it work on the plain directories. Then the
    // owner gets back the write permission that chmod 0555 took; `ec` keeps a missing directory
    // from throwing.
    void TearDown() override {
        mount_.unmount();
        std::error_code ec;
        fs::permissions(vellery() / "a", fs::perms::owner_all, fs::perm_options::add, ec);
        VellHome::TearDown();
    }

    // Mounts before anything is written, since a mount hides what its directory held before. The
    // full file system covers the whole home; the read-only perch covers only a's directory, which
    // therefore has to be created first.
    std::optional<std::string> before_perches(Place place, const Fixture& fx) override {
        if (place == Place::full_file_system)
            if (auto why = mount_.mount(home_, "size=1m,mode=0700")) return why;
        fs::create_directories(fx.a);
        if (place == Place::read_only_perch && ::geteuid() == 0)
            if (auto why = mount_.mount(fx.a, "size=1m,mode=0755")) return why;
        return std::nullopt;
    }

    std::optional<std::string> after_perches(Place place, const Fixture& fx) override {
        // Runs after the perches and the spool are written, since nothing can be added later. The
        // condition below is true when the way chosen for this user, remount or chmod, has failed.
        if (place == Place::read_only_perch) {
            // Root writes through permissions: it gets a read-only mount instead.
            if (::geteuid() == 0 ? !mount_.remount_read_only() : ::chmod(fx.a.c_str(), 0555) != 0)
                return std::string("cannot make the perch read-only: ") + std::strerror(errno);
        }
        if (place == Place::full_file_system) {
            const int fd = ::open((home_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return std::string("cannot create the filler: ") + std::strerror(errno);
            const std::string block(4096, '\0');
            // Appends blocks until a write stores nothing more; a short write still counts as
            // progress.
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            // Saved before close, which may set errno itself.
            const int write_errno = errno;
            ::close(fd);
            // Only ENOSPC proves that the file system is full. Any other error becomes a reason to
            // skip the case, as its result would say nothing about a full disk.
            if (write_errno != ENOSPC)
                return std::string("the filler did not fill the file system: ") + std::strerror(write_errno);
        }
        return std::nullopt;
    }

    // Holds at most one mount per test, since a case has one place; stays empty for a read-only
    // perch made by chmod.
    TmpfsMount mount_;
};

TEST_P(HostileInput, IsRefusedOrFailsOpenAndLosesNothing) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(posix_hostile_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
