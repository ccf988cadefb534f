#pragma once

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
IoResult<std::filesystem::path> create_unique_dir(std::filesystem::path base, const NameCharSource& source);

// The same, in the system's temporary directory, with a uniform random source.
IoResult<std::filesystem::path> create_temp_dir();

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
}  // namespace native

// Removes a tree, ignoring every error.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

}  // namespace runner::platform
