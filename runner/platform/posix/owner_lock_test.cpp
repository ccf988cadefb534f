// Homes left by a process that died without cleaning up (a SIGKILL): the
// next process's first home removes them, and only those whose owner is gone.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runner/platform/live_resources.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/test_support.hpp"

namespace runner::platform {
namespace {

namespace fs = std::filesystem;

// A home made in `base` by another process that is then killed outright.
fs::path home_of_a_killed_owner(const fs::path& base, unsigned letter) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t owner = ::fork();
    if (owner == 0) {
        auto made = create_unique_dir(base, [letter] { return letter; });
        if (made.ok()) std::ofstream(made.value() / "file") << "left behind";
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[letter];
    return base / name;
}

TEST(AbandonedTrees, OnlyTreesWhoseOwnerIsGoneAreRemoved) {
    const fs::path base = test_support::make_scratch_dir("abandoned-");
    const fs::path killed = home_of_a_killed_owner(base, 0);
    ASSERT_TRUE(fs::exists(killed / "file"));
    ASSERT_TRUE(fs::exists(fs::path(killed) += kOwnerLockSuffix));
    // One whose owner (this process) lives, and two that are not ours at all.
    auto alive = create_unique_dir(base, [] { return 1u; });
    ASSERT_TRUE(alive.ok());
    fs::create_directory(base / ".tmpCCCCCC");
    fs::create_directory(base / ".tmpDDDDDD");
    std::ofstream(base / ".tmpDDDDDD.vell-owne") << "not a lock of ours";

    EXPECT_EQ(remove_abandoned_trees(base), 1U);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(fs::path(killed) += kOwnerLockSuffix));
    EXPECT_TRUE(fs::exists(alive.value()));
    EXPECT_TRUE(fs::exists(fs::path(alive.value()) += kOwnerLockSuffix));
    EXPECT_TRUE(fs::exists(base / ".tmpCCCCCC"));
    EXPECT_TRUE(fs::exists(base / ".tmpDDDDDD"));

    // The owner's own removal takes its lock too; a tree kept on purpose
    // loses its lock, so no later run takes it for abandoned.
    remove_tree_quietly(alive.value());
    EXPECT_FALSE(fs::exists(fs::path(alive.value()) += kOwnerLockSuffix));
    auto kept = create_unique_dir(base, [] { return 4u; });
    ASSERT_TRUE(kept.ok());
    live::forget_tree(kept.value());
    EXPECT_FALSE(fs::exists(fs::path(kept.value()) += kOwnerLockSuffix));
    EXPECT_EQ(remove_abandoned_trees(base), 0U);
    EXPECT_TRUE(fs::exists(kept.value()));
    fs::remove_all(base);
}

}  // namespace
}  // namespace runner::platform
