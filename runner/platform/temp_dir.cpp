#include "runner/platform/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/platform/live_resources.hpp"
#include "runner/platform/thread.hpp"

namespace runner::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(sizeof(kAlphabet) - 1 == 62);

unsigned random_name_char() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    thread_local std::uniform_int_distribution<unsigned> pick(0, 61);
    return pick(engine);
}

std::atomic<detail::MadeHook> g_made_hook{nullptr};

}  // namespace

void detail::set_made_hook(MadeHook hook) { g_made_hook.store(hook); }

IoResult<std::filesystem::path> create_unique_dir(std::filesystem::path base, const NameCharSource& source) {
    if (base.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return IoError{ec, ec.message()};
        base = cwd / base;
    }
    for (unsigned attempt = 0; attempt < kTempDirAttempts; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kAlphabet[source() % 62];
        std::filesystem::path candidate = base / name;
        // Made and recorded under one hold of the lock: a sweep either sees
        // the new tree or begins after it is recorded. The owner's lock comes
        // first, so that no other process ever sees the tree without it.
        const live::Lock held = live::hold();
        const std::filesystem::path lock_path = std::filesystem::path(candidate) += kOwnerLockSuffix;
        const IoResult<native::LockHandle> lock = native::take_new_lock(lock_path);
        if (!lock) return lock.error();
        if (lock.value() == native::kNoLock) continue;
        const IoResult<bool> made = native::make_directory(candidate);
        if (!made || !made.value()) native::drop_lock(lock_path, lock.value());
        if (!made) return made.error();
        if (made.value()) {
            if (const detail::MadeHook hook = g_made_hook.load(std::memory_order_relaxed)) hook(candidate);
            live::add_tree(held, candidate, lock.value());
            return candidate;
        }
    }
    return IoError{std::make_error_code(std::errc::file_exists),
                   "too many temporary files exist at path " + base.string()};
}

std::size_t remove_abandoned_trees(const std::filesystem::path& base) noexcept {
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> locks;
    try {
        const std::filesystem::directory_iterator end;
        for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string_view suffix(kOwnerLockSuffix);
            if (name.size() != 10 + suffix.size() || !name.starts_with(".tmp") || !name.ends_with(suffix)) continue;
            locks.push_back(it->path());
        }
        for (const std::filesystem::path& lock_path : locks) {
            const native::LockHandle lock = native::take_abandoned_lock(lock_path);
            if (lock == native::kNoLock) continue;
            std::filesystem::path home = lock_path;
            home.replace_extension();  // ".tmpXXXXXX.vell-owner" -> ".tmpXXXXXX"
            std::error_code gone;
            if (std::filesystem::is_directory(std::filesystem::symlink_status(home, gone))) {
                native::remove_tree(home, gone);
                ++removed;
            }
            native::drop_lock(lock_path, lock);
        }
    } catch (...) {  // out of memory: the rest waits for another run
    }
    return removed;
}

namespace {

// The sweep of the trees earlier processes left behind, started by the first
// temporary directory of a process. A shared temporary directory holds
// thousands of entries, and reading them takes a good part of a millisecond:
// the sweep reads them on a thread of its own, and the directories this
// process makes meanwhile need nothing of it (each has a name of its own,
// its lock held from before it exists, which a sweep never takes).
struct Sweep {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::once_flag started;
};

Sweep& sweep() {
    static auto* instance = new Sweep;  // never destroyed: the sweep may still run at exit
    return *instance;
}

// How long the end of a run waits for the sweep; one that takes longer (a
// filesystem that hangs) goes on by itself, and the next run sweeps again.
constexpr std::chrono::seconds kSweepWait{5};

void start_sweep(const std::filesystem::path& base) {
    Sweep& s = sweep();
    std::call_once(s.started, [&] {
        {
            const std::lock_guard lock(s.mutex);
            s.running = true;
        }
        auto spawned = runner::detail::try_spawn_thread("home sweep", false, [base] {
            (void)remove_abandoned_trees(base);
            Sweep& done = sweep();
            const std::lock_guard lock(done.mutex);
            done.running = false;
            done.ended.notify_all();
        });
        if (Thread* thread = std::get_if<Thread>(&spawned)) {
            thread->detach();  // waited for through `ended`, never joined
        } else {
            (void)remove_abandoned_trees(base);  // no thread to be had: here, then
            const std::lock_guard lock(s.mutex);
            s.running = false;
        }
    });
}

}  // namespace

IoResult<std::filesystem::path> create_temp_dir() {
    auto base = native::temp_directory();
    if (!base) return base.error();
    start_sweep(base.value());
    return create_unique_dir(base.value(), random_name_char);
}

void finish_abandoned_sweep() noexcept {
    Sweep& s = sweep();
    try {
        std::unique_lock lock(s.mutex);
        (void)s.ended.wait_for(lock, kSweepWait, [&] { return !s.running; });
    } catch (...) {  // a lock that cannot be taken: nothing to wait for then
    }
}

void remove_tree_quietly(const std::filesystem::path& path) noexcept { live::remove_tree(path); }

}  // namespace runner::platform
