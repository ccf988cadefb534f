#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

#include "runner/io_error.hpp"

namespace runner::platform {

// Gives the index (0..61) of the next name character.
using NameCharSource = std::function<unsigned()>;

inline constexpr unsigned kTempDirAttempts = 1u << 16;

// Creates a new directory named ".tmp" + 6 random letters or digits directly
// in `base` (made absolute against the working directory), exclusively and
// non-recursively. A name that exists already costs one more attempt; after
// 65,536 taken names it fails with "too many temporary files exist". Any
// other error ends it at once.
//
// Beside the directory lies its owner's lock, NAME + kOwnerLockSuffix, an
// advisory lock (flock; LockFileEx on Windows) taken before the directory is
// made and held for the owner's life: the system lets go of it however the
// process ends, a SIGKILL included. The lock goes with the tree
// (remove_tree_quietly, the sweep) or when the tree is kept on purpose
// (live::forget_tree).
IoResult<std::filesystem::path> create_unique_dir(std::filesystem::path base, const NameCharSource& source);

// The same, in the system's temporary directory, with a uniform random source.
// The first call in a process also starts removing the trees there whose
// owner has gone (remove_abandoned_trees), on a thread of its own.
IoResult<std::filesystem::path> create_temp_dir();

// Waits for that removal to end (5 s at most), when one was started:
// end_run_helpers (process.hpp) waits for it at the end of each console run,
// so that a run leaves no abandoned tree behind.
void finish_abandoned_sweep() noexcept;

inline constexpr const char* kOwnerLockSuffix = ".vell-owner";

// Removes every tree in `base` that an earlier process made and left behind
// (a SIGKILL, a crash): a ".tmpXXXXXX" directory whose owner's lock beside it
// can be taken, so its owner is gone; then the lock file itself. A tree whose
// owner lives (its lock is held) and anything without such a lock are left
// alone. Returns how many trees it removed.
std::size_t remove_abandoned_trees(const std::filesystem::path& base) noexcept;

namespace detail {
// Called with each directory create_unique_dir has made, before it is
// recorded as a live tree and while the live-resource lock is held: the seam
// through which the runner's own tests stop a creation half done. Null by
// default.
using MadeHook = void (*)(const std::filesystem::path& made);
void set_made_hook(MadeHook hook);
}  // namespace detail

// The system calls behind the temporary directories, implemented once per
// system (posix/temp_dir.cpp, windows/temp_dir.cpp).
namespace native {
// The system's temporary directory (TMPDIR or /tmp; GetTempPathW).
IoResult<std::filesystem::path> temp_directory();
// Creates one directory, exclusively: true when made, false when the name
// exists already, an error otherwise.
IoResult<bool> make_directory(const std::filesystem::path& path);

// An owner's lock: a handle (a descriptor on POSIX) on a file holding an
// exclusive advisory lock. kNoLock when there is none.
using LockHandle = std::intptr_t;
inline constexpr LockHandle kNoLock = -1;
// Creates `path` exclusively and takes its lock: kNoLock when the name
// exists or another process took the lock first (and removed the file).
IoResult<LockHandle> take_new_lock(const std::filesystem::path& path);
// Takes the lock of an existing file when nobody holds it: kNoLock when its
// owner still holds it or the file is gone.
LockHandle take_abandoned_lock(const std::filesystem::path& path) noexcept;
// Removes the lock's file, then lets go of the lock.
void drop_lock(const std::filesystem::path& path, LockHandle lock) noexcept;
}  // namespace native

// Removes a tree, ignoring every error.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

}  // namespace runner::platform
