#include "runner/platform/live_resources.hpp"

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace runner::platform {
namespace live {
namespace {

struct Records {
    std::mutex mutex;
    std::vector<std::filesystem::path> trees;
    std::vector<pid_t> children;
};

// Never destroyed: threads left running at exit may still reach it.
Records& records() {
    static Records* instance = new Records;
    return *instance;
}

}  // namespace

Lock hold() { return Lock(records().mutex); }

void add_tree(const Lock&, const std::filesystem::path& root) { records().trees.push_back(root); }

void add_child(const Lock&, pid_t pid) { records().children.push_back(pid); }

void forget_tree(const std::filesystem::path& root) {
    Lock lock = hold();
    auto& trees = records().trees;
    const auto it = std::find(trees.begin(), trees.end(), root);
    if (it != trees.end()) trees.erase(it);
}

int reap_exited_child(pid_t pid) {
    Lock lock = hold();
    auto& children = records().children;
    const auto it = std::find(children.begin(), children.end(), pid);
    if (it != children.end()) children.erase(it);
    int status = 0;
    native::wait_child(pid, &status);
    return status;
}

void sweep_for_exit() noexcept {
    Records& r = records();
    r.mutex.lock();  // never unlocked: the process is ending
    for (const pid_t pid : r.children) native::kill_child(pid);
    const auto children_end_by = std::chrono::steady_clock::now() + kChildEndLimit;
    for (const pid_t pid : r.children) (void)native::wait_killed_child(pid, children_end_by);
    r.children.clear();
    // A thread still running may add files while a tree goes; passes with a
    // short pause between them outlast it, since it can no longer start tool
    // runs and its killed tool run ends its test.
    const auto trees_gone_by = std::chrono::steady_clock::now() + kRemovalLimit;
    for (const auto& root : r.trees) {
        for (;;) {
            std::error_code ec;
            native::remove_tree(root, ec);
            if (!ec && !std::filesystem::exists(root, ec)) break;
            if (std::chrono::steady_clock::now() >= trees_gone_by) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    r.trees.clear();
}

std::size_t tree_count() {
    Lock lock = hold();
    return records().trees.size();
}

std::size_t child_count() {
    Lock lock = hold();
    return records().children.size();
}

}  // namespace live

void end_process(int status) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
    live::sweep_for_exit();
    native::exit_now(status);
}

}  // namespace runner::platform
