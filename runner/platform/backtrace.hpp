#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace runner::platform {

// The return addresses of the calling thread's stack, innermost first, at
// most `max` of them.
std::vector<void*> capture_stack(std::size_t max);

// One line per frame: what the system can tell of it (on POSIX the binary,
// the demangled function and the offset), else its address.
std::vector<std::string> describe_stack(std::span<void* const> frames);

}  // namespace runner::platform
