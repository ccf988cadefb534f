// The sweep's removal of the homes, through the seam that stands in for the
// system's removal: a home held open for a while (a killed tool run's file on
// Windows), one written to as it goes, one that never goes.

#include "runner/platform/live_resources.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "runner/platform/temp_dir.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How each stand-in removal behaves for the tree it is given: a tree whose
// name starts with "held" fails (as a file still open does) `g_held_for`
// times; "written" is removed and then written to again `g_written_for`
// times, as by a writer still at work; "stuck" fails until a second past
// the deadline, when it finally goes, so that a sweep that does not stop at
// its deadline shows as one that removed it.
std::atomic<int> g_held_for{0};
std::atomic<int> g_written_for{0};
std::atomic<int> g_calls_after_deadline{0};
Clock::time_point g_deadline;

void stand_in_removal(const fs::path& root, std::error_code& ec) noexcept {
    const std::string name = root.filename().string();
    if (Clock::now() > g_deadline) ++g_calls_after_deadline;
    if (name.starts_with("held") && g_held_for.fetch_sub(1) > 0) {
        ec = std::make_error_code(std::errc::permission_denied);
        return;
    }
    if (name.starts_with("stuck") && Clock::now() < g_deadline + 1s) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return;
    }
    live::detail::native_sweep_calls().remove_tree(root, ec);
    if (name.starts_with("written") && g_written_for.fetch_sub(1) > 0) {
        fs::create_directory(root);
        std::ofstream(root / "late") << "written after the removal";
    }
}

class SweepRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = create_temp_dir();
        ASSERT_TRUE(made.ok());
        base_ = made.value();
        live::detail::SweepCalls calls = live::detail::native_sweep_calls();
        calls.remove_tree = stand_in_removal;
        live::detail::replace_sweep_calls(calls);
    }
    void TearDown() override {
        live::detail::replace_sweep_calls(live::detail::native_sweep_calls());
        remove_tree_quietly(base_);
        live::forget_tree(base_);
    }
    fs::path home(const char* name) {
        const fs::path root = base_ / name;
        fs::create_directories(root / "spool");
        std::ofstream(root / "spool" / "db") << "held open";
        return root;
    }
    fs::path base_;
};

TEST_F(SweepRemoval, AHomeThatGoesOnlyAfterSomePassesIsRemovedByALaterOne) {
    struct Row {
        const char* label;
        int held_for;
        int written_for;
    };
    const Row rows[] = {{"held_open", 5, 0}, {"written_as_it_goes", 0, 3}};
    for (const Row& row : rows) {
        g_held_for = row.held_for;
        g_written_for = row.written_for;
        const std::vector<fs::path> roots = {home("held"), home("written"), home("plain")};
        g_deadline = Clock::now() + 10s;
        EXPECT_EQ(live::detail::remove_trees(roots, g_deadline), 0U) << row.label;
        for (const fs::path& root : roots) EXPECT_FALSE(fs::exists(root)) << row.label << ": " << root;
    }
}

// A home that never goes (until well past the deadline): the sweep says it is
// left and stops trying at its deadline, and the homes after it in the list
// still get their passes.
TEST_F(SweepRemoval, AHomeThatNeverGoesIsGivenUpAtTheDeadline) {
    g_held_for = 5;
    g_calls_after_deadline = 0;
    const std::vector<fs::path> roots = {home("stuck"), home("held")};
    g_deadline = Clock::now() + 200ms;
    EXPECT_EQ(live::detail::remove_trees(roots, g_deadline), 1U);
    EXPECT_TRUE(fs::exists(roots[0]));
    EXPECT_FALSE(fs::exists(roots[1])) << "a home after one that never goes gets its passes";
    EXPECT_LE(g_calls_after_deadline.load(), 2) << "the last pass, begun before the deadline, and nothing more";
}

// A home the exit sweep could not remove keeps its owner's lock until the
// process ends: a later run then takes it for abandoned and removes it; a
// home that went loses its lock file with it. The sweep runs in a child,
// since it holds the registry's lock for the rest of the process.
fs::path g_unremovable;

void refuse_one(const fs::path& root, std::error_code& ec) noexcept {
    if (root == g_unremovable) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return;
    }
    live::detail::native_sweep_calls().remove_tree(root, ec);
}

TEST(SweepLocks, AHomeTheSweepCouldNotRemoveKeepsItsOwnersLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto stuck = create_temp_dir();
            auto gone = create_temp_dir();
            if (!stuck.ok() || !gone.ok()) std::_Exit(3);
            g_unremovable = stuck.value();
            live::detail::SweepCalls calls = live::detail::native_sweep_calls();
            calls.remove_tree = refuse_one;
            live::detail::replace_sweep_calls(calls);
            (void)live::sweep_for_exit(Clock::now() + 100ms);
            const fs::path stuck_lock = fs::path(stuck.value()) += kOwnerLockSuffix;
            const fs::path gone_lock = fs::path(gone.value()) += kOwnerLockSuffix;
            const bool kept = fs::exists(stuck.value()) && fs::exists(stuck_lock);
            const bool dropped = !fs::exists(gone.value()) && !fs::exists(gone_lock);
            std::error_code ec;
            fs::remove_all(stuck.value(), ec);
            fs::remove(stuck_lock, ec);
            std::fprintf(stderr, "kept %d dropped %d\n", kept ? 1 : 0, dropped ? 1 : 0);
            std::fflush(stderr);
            std::_Exit(kept && dropped ? 0 : 1);
        },
        testing::ExitedWithCode(0), "kept 1 dropped 1");
}

// A home whose lock file nobody holds (its owner is gone) is removed with its
// lock by the next process's first home; one whose owner holds its lock, and
// a ".tmpXXXXXX" without a lock of ours, stay.
TEST(AbandonedHomes, GoWhenTheirLockIsFreeAndStayWhileItIsHeld) {
    auto made = create_temp_dir();
    ASSERT_TRUE(made.ok());
    const fs::path base = made.value();
    fs::create_directories(base / ".tmpAAAAAA" / "spool");
    std::ofstream(base / ".tmpAAAAAA" / "spool" / "db") << "left behind";
    std::ofstream(fs::path(base / ".tmpAAAAAA") += kOwnerLockSuffix) << "";
    fs::create_directory(base / ".tmpCCCCCC");
    auto held = create_unique_dir(base, [] { return 1u; });
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(remove_abandoned_trees(base), 1U);
    EXPECT_FALSE(fs::exists(base / ".tmpAAAAAA"));
    EXPECT_FALSE(fs::exists(fs::path(base / ".tmpAAAAAA") += kOwnerLockSuffix));
    EXPECT_TRUE(fs::exists(held.value()));
    EXPECT_TRUE(fs::exists(fs::path(held.value()) += kOwnerLockSuffix));
    EXPECT_TRUE(fs::exists(base / ".tmpCCCCCC"));
    remove_tree_quietly(held.value());
    EXPECT_FALSE(fs::exists(fs::path(held.value()) += kOwnerLockSuffix)) << "the lock goes with its tree";
    remove_tree_quietly(base);
}

#ifndef _WIN32
// On the way out the sweep ends every recorded child's tree, and waits for
// it, before it removes any home: a tool still running could otherwise write
// into a home as it goes, or keep it (Windows) from going. The steps are
// told in the order they come, on standard error, from a process that sweeps.
void tell(const char* what, long n) noexcept {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s %ld\n", what, n);
    (void)!::write(2, line, static_cast<std::size_t>(length));
}

TEST(SweepOrder, EveryTreeIsEndedBeforeAnyHomeIsRemoved) {
    EXPECT_EXIT(
        {
            live::detail::SweepCalls calls = live::detail::native_sweep_calls();
            calls.kill_child = [](pid_t pid) noexcept { tell("kill", pid); };
            calls.wait_killed_child = [](pid_t pid, Clock::time_point) noexcept {
                tell("wait", pid);
                return true;
            };
            calls.remove_tree = [](const fs::path& root, std::error_code& ec) noexcept {
                tell("remove", static_cast<long>(root.filename().string().size()));
                ec.clear();
            };
            live::detail::replace_sweep_calls(calls);
            {
                const live::Lock held = live::hold();
                live::add_child(held, 101);
                live::add_child(held, 102);
                live::add_tree(held, "/nonexistent/a");
                live::add_tree(held, "/nonexistent/bb");
            }
            live::sweep_for_exit();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^kill 101\nkill 102\nwait 101\nwait 102\nremove 1\nremove 2\n$");
}
#endif

}  // namespace
}  // namespace runner::platform
