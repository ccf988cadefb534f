#include "runner/platform/backtrace.hpp"

#include <windows.h>

#include <cstdio>

namespace runner::platform {

std::vector<void*> capture_stack(std::size_t max) {
    std::vector<void*> frames(max);
    // Skips this function's own frame, as backtrace() on POSIX does not.
    const USHORT count = ::RtlCaptureStackBackTrace(0, static_cast<DWORD>(max), frames.data(), nullptr);
    frames.resize(count);
    return frames;
}

// Without debug information in the executable there are no names to give:
// each frame is its module and offset where the module is known.
std::vector<std::string> describe_stack(std::span<void* const> frames) {
    std::vector<std::string> lines;
    for (void* frame : frames) {
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH];
        char text[MAX_PATH + 64];
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(frame), &module) &&
            ::GetModuleFileNameW(module, name, MAX_PATH) > 0) {
            const auto offset = static_cast<unsigned long long>(static_cast<char*>(frame) -
                                                                reinterpret_cast<char*>(module));
            std::snprintf(text, sizeof text, "%ls(+0x%llx) [%p]", name, offset, frame);
        } else {
            std::snprintf(text, sizeof text, "%p", frame);
        }
        lines.emplace_back(text);
    }
    return lines;
}

}  // namespace runner::platform
