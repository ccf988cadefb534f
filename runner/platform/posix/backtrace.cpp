/*
 * Records the return addresses of the calling thread's stack and later turns them into text, one
 * line per frame in the same order. Symbol lookup and demangling happen only in the second step.
 */
#include "runner/platform/backtrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace runner::platform {
namespace {

// "binary(mangled+0x1f) [0x...]" with the symbol demangled when possible.
std::string describe_frame(const char* raw) {
    std::string text = raw;
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string::npos ? 0 : open);
    // Text with no name before the plus goes back unchanged: in "binary(+0x1f) [0x...]" the
    // parenthesis is at 6 and the plus at 7, which is open + 1.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) return text;
    return text.substr(0, open + 1) + demangled.get() + text.substr(plus);
}

}  // namespace

std::vector<void*> capture_stack(std::size_t max) {
    std::vector<void*> frames(max);
    const int count = ::backtrace(frames.data(), static_cast<int>(max));
    frames.resize(count > 0 ? static_cast<std::size_t>(count) : 0U);
    return frames;
}

std::vector<std::string> describe_stack(std::span<void* const> frames) {
    std::vector<std::string> lines;
    const int count = static_cast<int>(frames.size());
    // The pointers and their strings share one malloc'd block, so freeing the array releases both.
    // A null result makes the loop print bare addresses.
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count), &std::free);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (symbols) {
            lines.push_back(describe_frame(symbols.get()[i]));
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[i]);
            lines.emplace_back(address);
        }
    }
    return lines;
}

}  // namespace runner::platform
