#include "runner/platform/posix/process_walk.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "runner/platform/test_support.hpp"

namespace runner::platform::native {
namespace {

// A child of this process that starts a child of its own; both sleep until
// killed. The grandchild's id comes back through a pipe.
struct Pair {
    pid_t parent = -1;
    pid_t child = -1;
};

Pair start_pair() {
    int ids[2];
    if (::pipe(ids) != 0) return {};
    const pid_t parent = ::fork();
    if (parent == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        (void)!::write(ids[1], &child, sizeof child);
        for (;;) ::pause();
    }
    ::close(ids[1]);
    pid_t child = -1;
    (void)!::read(ids[0], &child, sizeof child);
    ::close(ids[0]);
    return {parent, child};
}

bool alive(pid_t pid) {
    ProcessStat stat;
    return read_process_stat(pid, stat) && stat.state != 'Z';
}

bool only(pid_t child, void* context) noexcept { return child == *static_cast<pid_t*>(context); }

// Ends a pair, whatever a test left of it.
void end_pair(const Pair& pair) {
    ::kill(pair.child, SIGKILL);
    ::kill(pair.parent, SIGKILL);
    ::waitpid(pair.parent, nullptr, 0);
    (void)test_support::process_ends_within(static_cast<std::uint64_t>(pair.child), std::chrono::seconds(5));
}

// The walk finds a chosen child and what is below it, parents first, and
// nothing else.
TEST(ProcessWalk, FindsTheChosenChildAndItsTreeOnly) {
    const Pair pair = start_pair();
    const Pair stranger = start_pair();
    ASSERT_GT(pair.child, 0);
    ASSERT_GT(stranger.child, 0);
    pid_t chosen = pair.parent;
    FoundProcess found[kMaxTree];
    const int count = find_tree(only, &chosen, found, kMaxTree);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(found[0].pid, pair.parent);
    EXPECT_EQ(found[0].parent_index, -1);
    EXPECT_EQ(found[1].pid, pair.child);
    EXPECT_EQ(found[1].parent, pair.parent);
    EXPECT_EQ(found[1].parent_index, 0);
    ProcessStat stat;
    ASSERT_TRUE(read_process_stat(pair.child, stat));
    EXPECT_EQ(found[1].start, stat.start);
    end_pair(pair);
    end_pair(stranger);
}

// A number the walk found may have been given to another process by the
// time of the kill: the kill reaches only a process whose parent and start
// time are still those found. Here the entries name a stranger (a process
// below another parent) and a process whose start time differs, as a
// recycled number would; neither is signalled, while the chosen child (whose
// number cannot move on before it is reaped here) is.
TEST(ProcessWalk, AKillReachesOnlyTheProcessThatWasFound) {
    const int probe = open_pidfd(::getpid());
    if (probe < 0) GTEST_SKIP() << "no pidfds on this kernel";
    ::close(probe);
    const Pair pair = start_pair();
    const Pair stranger = start_pair();
    ProcessStat child_stat;
    ProcessStat stranger_stat;
    ASSERT_TRUE(read_process_stat(pair.child, child_stat));
    ASSERT_TRUE(read_process_stat(stranger.child, stranger_stat));
    FoundProcess found[3];
    found[0] = FoundProcess{pair.parent, ::getpid(), 0, -1};
    found[1] = FoundProcess{stranger.child, pair.parent, stranger_stat.start, 0};  // another parent
    found[2] = FoundProcess{pair.child, pair.parent, child_stat.start + 1, 0};     // another start
    EXPECT_EQ(kill_found(found, 3, true), 1);
    EXPECT_TRUE(found[0].signalled);
    EXPECT_FALSE(found[1].signalled);
    EXPECT_FALSE(found[2].signalled);
    EXPECT_TRUE(alive(stranger.child));
    EXPECT_TRUE(alive(pair.child));
    end_pair(pair);
    end_pair(stranger);

    // The same entries as the walk gives them: both go.
    const Pair again = start_pair();
    pid_t chosen = again.parent;
    FoundProcess walk[kMaxTree];
    const int count = find_tree(only, &chosen, walk, kMaxTree);
    EXPECT_EQ(kill_found(walk, count, true), 2);
    EXPECT_TRUE(test_support::process_ends_within(static_cast<std::uint64_t>(again.child), std::chrono::seconds(5)));
    end_pair(again);
}

// Without pidfds only the children of this process are killed, by their
// numbers, which stay theirs until they are reaped here; what was below them
// is left for a later round, once it has come here as an orphan.
TEST(ProcessWalk, WithoutPidfdsOnlyChildrenAreKilled) {
    const Pair pair = start_pair();
    pid_t chosen = pair.parent;
    FoundProcess walk[kMaxTree];
    const int count = find_tree(only, &chosen, walk, kMaxTree);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(kill_found(walk, count, false), 1);
    EXPECT_FALSE(walk[1].signalled);
    ::waitpid(pair.parent, nullptr, 0);
    EXPECT_TRUE(alive(pair.child));
    end_pair(pair);
}

}  // namespace
}  // namespace runner::platform::native
