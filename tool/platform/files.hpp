#pragma once

// The file operations whose safe form differs between systems: what must
// never block on a device, never follow a link, or replace a file at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell::platform {

// Reads a whole regular file; nullopt when it is not one (a FIFO or device is
// never opened for long: the open does not block), cannot be read, or
// exceeds `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 1 << 20);

// Creates an empty marker file unless an entry of that name is there already
// (anything but a symbolic link or other reparse point counts), without
// blocking on a FIFO and without following a link. On error returns false
// and, when `error` is given, puts the system's description there.
bool touch(const std::filesystem::path& path, std::string* error = nullptr);

// Creates `path`, which must not exist, with `content`. A file it created
// but could not fill is removed again.
bool write_new_file(const std::filesystem::path& path, std::string_view content);

// Puts `from` in the place of `to` in one step: a reader sees the old file or
// the new one, never a mix. Windows refuses while another process holds `to`
// open; that is waited out for a bounded time.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vell::platform
