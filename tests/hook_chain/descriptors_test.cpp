// The suite run in-process, again and again: every descriptor, temporary home
// and tool process it opens is closed, removed or reaped by the end of a run.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runner/capture.hpp"
#include "runner/console.hpp"
#include "runner/platform/live_resources.hpp"
#include "runner/registry.hpp"
#include "runner/terminal/console_sink.hpp"

namespace {

// Pairs each number with its link target, so a number closed and reused for another file shows up
// as a difference. The listing's own directory descriptor is in the set too, and compares equal
// while it gets the same number.
std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fds.insert(entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
    }
    return fds;
}

TEST(SuiteResources, RunsLeaveNoDescriptorHomeOrProcessBehind) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // Comes before the snapshot, so that descriptors the hooks may hold count as already open.
    runner::install_capture_hooks();
    const auto before = open_descriptors();
    // Every run is compared with the one snapshot taken before the first, so leftovers cannot pass
    // as a new baseline; ending on 1 repeats the single-threaded run after the parallel ones.
    for (const std::uint64_t threads : {1u, 2u, 8u, 1u}) {
        runner::RunConfig config;
        config.test_threads = threads;
        const auto verdict = runner::detail::console_run_with(config, runner::registry(),
                                                              runner::terminal::ConsoleSink::plain_fd(null), false);
        ASSERT_TRUE(verdict.ok());
        EXPECT_TRUE(verdict.value()) << threads << " threads";
        EXPECT_EQ(open_descriptors(), before) << threads << " threads";
        EXPECT_EQ(runner::platform::live::tree_count(), 0u);
        EXPECT_EQ(runner::platform::live::child_count(), 0u);
    }
    runner::remove_capture_hooks();
    ::close(null);
}

}  // namespace
