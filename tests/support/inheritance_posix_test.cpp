// What a tool run inherits on POSIX: its three standard streams and nothing
// of the suite's pipes, seen by the child itself through /proc.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hook_run.hpp"

namespace vell_testing {
namespace {

namespace fs = std::filesystem;

// Descriptors this process would pass on to a child, as "/proc/self/fd" names.
std::set<std::string> inheritable_fds() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const std::string name = e.path().filename().string();
        const int fd = std::stoi(name);
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(name);
    }
    return out;
}

// A child sees its three standard streams and nothing of the suite's pipes,
// neither its own run's nor those of runs on other threads at that moment.
TEST(ToolRuns, ChildrenInheritOnlyTheirStandardStreams) {
    std::set<std::string> expected = inheritable_fds();
    for (const char* fd : {"0", "1", "2"}) expected.insert(fd);
    int listing_fd = 3;  // ls reads the directory through the lowest free descriptor
    while (expected.count(std::to_string(listing_fd)) != 0) ++listing_fd;
    expected.insert(std::to_string(listing_fd));
    ToolRunSpec spec;
    spec.args = {"-1", "/proc/self/fd"};
    spec.spawn_failure = spec.wait_failure = spec.write_failure = "ls";
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> unexpected;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                HookRun run = run_tool("/bin/ls", spec);
                std::istringstream lines(run.stdout_text);
                for (std::string line; std::getline(lines, line);) {
                    if (expected.count(line) == 0) {
                        std::lock_guard lock(mu);
                        unexpected.push_back(line);
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " leaked descriptors, first " << unexpected.front();
}

}  // namespace
}  // namespace vell_testing
