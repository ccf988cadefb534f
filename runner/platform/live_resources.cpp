#include "runner/platform/live_resources.hpp"

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "runner/platform/file.hpp"
#include "runner/platform/signals.hpp"
#include "runner/platform/temp_dir.hpp"

namespace runner::platform {
namespace live {
namespace {

struct Records {
    std::mutex mutex;
    std::vector<std::filesystem::path> trees;
    std::vector<std::intptr_t> owner_locks;  // one per tree, in the same order
    std::vector<std::pair<std::filesystem::path, std::string>> kept;  // trees a sweep leaves, with their notes
    std::vector<pid_t> children;
    std::vector<std::string> interrupt_notes;  // in the order given
};

// Never destroyed: threads left running at exit may still reach it.
Records& records() {
    static Records* instance = new Records;
    return *instance;
}

}  // namespace

Lock hold() { return Lock(records().mutex); }

namespace {

std::filesystem::path lock_path_of(const std::filesystem::path& root) {
    return std::filesystem::path(root) += kOwnerLockSuffix;
}

}  // namespace

void add_tree(const Lock&, const std::filesystem::path& root, std::intptr_t owner_lock) {
    records().trees.push_back(root);
    records().owner_locks.push_back(owner_lock);
}

void add_child(const Lock&, pid_t pid) { records().children.push_back(pid); }

namespace {

// The tree's owner's lock goes with the record: a tree removed needs none,
// and one kept on purpose must not be taken for abandoned by a later run.
void forget_held(const Lock&, const std::filesystem::path& root) {
    auto& trees = records().trees;
    const auto it = std::find(trees.begin(), trees.end(), root);
    if (it != trees.end()) {
        const auto at = it - trees.begin();
        const std::intptr_t owner_lock = records().owner_locks[static_cast<std::size_t>(at)];
        if (owner_lock != native::kNoLock) native::drop_lock(lock_path_of(root), owner_lock);
        trees.erase(it);
        records().owner_locks.erase(records().owner_locks.begin() + at);
    }
    std::erase_if(records().kept, [&](const auto& kept) { return kept.first == root; });
}

}  // namespace

void forget_tree(const std::filesystem::path& root) {
    Lock lock = hold();
    forget_held(lock, root);
}

void remove_tree(const std::filesystem::path& root) noexcept {
    Lock lock = hold();
    std::error_code ec;
    native::remove_tree(root, ec);
    forget_held(lock, root);
}

void keep_tree_at_exit(const std::filesystem::path& root, std::string note) {
    Lock lock = hold();
    auto& trees = records().trees;
    if (std::find(trees.begin(), trees.end(), root) == trees.end()) return;
    records().kept.emplace_back(root, std::move(note));
}

void note_for_interrupt(const Lock&, std::string note) {
    auto& notes = records().interrupt_notes;
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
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

std::size_t end_orphans() noexcept {
    Lock lock = hold();
    return native::end_orphans(records().children, std::chrono::steady_clock::now() + kChildEndLimit, true);
}

namespace detail {
namespace {

SweepCalls& calls() {
    static SweepCalls instance = native_sweep_calls();
    return instance;
}

// Gone when the removal reported no error and nothing is there afterwards: a
// writer still at work may have added a file as the tree went.
bool tree_gone(const std::filesystem::path& root) noexcept {
    std::error_code ec;
    calls().remove_tree(root, ec);
    if (ec) return false;
    return !std::filesystem::exists(root, ec) && !ec;
}

}  // namespace

SweepCalls native_sweep_calls() { return {native::kill_child, native::wait_killed_child, native::remove_tree}; }

void replace_sweep_calls(const SweepCalls& replacement) { calls() = replacement; }

namespace {

// The sweep's first step: kills every child in `pids` and waits until
// `deadline` at most for them; returns how many had not ended.
std::size_t end_children(std::span<const pid_t> pids, std::chrono::steady_clock::time_point deadline) noexcept {
    for (const pid_t pid : pids) calls().kill_child(pid);
    std::size_t left = 0;
    for (const pid_t pid : pids) {
        if (!calls().wait_killed_child(pid, deadline)) ++left;
    }
    return left;
}

}  // namespace

std::size_t remove_trees(std::span<const std::filesystem::path> roots,
                         std::chrono::steady_clock::time_point deadline) noexcept {
    // A killed tool run may still hold a file of its home open for a moment
    // (Windows), and a thread still running may add files while a tree goes;
    // more passes with a short pause between them outlast both, since no new
    // tool run can start and a killed one ends its test.
    for (;;) {
        std::size_t left = 0;
        for (const auto& root : roots) {
            if (!tree_gone(root)) ++left;
        }
        if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace detail

std::string sweep_for_exit(std::chrono::steady_clock::time_point done_by, bool interrupted) noexcept {
    Records& r = records();
    Lock held(r.mutex);  // never let go: the process is ending
    const auto within = [done_by](std::chrono::milliseconds limit) {
        return std::min(std::chrono::steady_clock::now() + limit, done_by);
    };
    (void)detail::end_children(r.children, within(kChildEndLimit));
    r.children.clear();
    (void)native::end_orphans({}, within(kChildEndLimit));
    // A kept tree leaves the records as one its owner keeps does, so that
    // nothing takes it for abandoned afterwards.
    std::string notes;
    try {
        while (!r.kept.empty()) {
            const auto [root, note] = r.kept.front();
            notes += note;
            forget_held(held, root);
        }
        if (interrupted) {
            for (const std::string& note : r.interrupt_notes) notes += note;
        }
    } catch (...) {  // out of memory: the trees not yet taken out go with the rest, unsaid
    }
    (void)detail::remove_trees(r.trees, within(kRemovalLimit));
    // The locks last: a tree that would not go is left to the next run,
    // whose first home removes it once this process has gone.
    for (std::size_t i = 0; i < r.trees.size(); ++i) {
        std::error_code ec;
        if (r.owner_locks[i] != native::kNoLock && !std::filesystem::exists(r.trees[i], ec) && !ec) {
            native::drop_lock(lock_path_of(r.trees[i]), r.owner_locks[i]);
        }
    }
    r.trees.clear();
    r.owner_locks.clear();
    (void)held.release();
    return notes;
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
    settle_run_end();
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string kept = live::sweep_for_exit();
    (void)write_all(2, kept);  // standard error
    native::exit_now(status);
}

}  // namespace runner::platform
