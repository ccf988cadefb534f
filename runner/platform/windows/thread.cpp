/*
 * Starts, joins, detaches and names threads on top of the C runtime and the Win32 calls. A started
 * thread is handed to the caller as an integer that holds its kernel handle; it must go to exactly
 * one of join or detach, since both close it. Entry and argument travel to the new thread in a
 * heap block.
 */
#include "runner/platform/thread.hpp"

#include <process.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "runner/platform/windows/win32.hpp"

namespace runner::platform::native {
namespace {

struct Start {
    ThreadEntry entry;
    void* arg;
};

unsigned __stdcall trampoline(void* raw) {
    // Takes over the block from start_thread, so it is freed even though the starter has moved on.
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    start->entry(start->arg);
    return 0;
}

// Static initialisation runs on the main thread.
const DWORD g_main_thread_id = ::GetCurrentThreadId();

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Windows 10 1607 and later; older systems (and some wine versions) lack it.
SetThreadDescriptionFn set_thread_description() {
    // Looked up once; a null result is kept too, and naming a thread then does nothing.
    static const auto fn = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(found));
    }();
    return fn;
}

}  // namespace

int start_thread(std::size_t stack, ThreadEntry entry, void* arg, std::uintptr_t& handle) {
    auto start = std::make_unique<Start>(Start{entry, arg});
    // The size is the stack's reservation, as a POSIX stack size is.
    const auto size = static_cast<unsigned>(std::min<std::size_t>(stack, UINT_MAX));
    // Cleared so that an older error is not reported as this one's; a failure that sets no errno
    // becomes EAGAIN, as 0 would mean success.
    errno = 0;
    const std::uintptr_t thread =
        ::_beginthreadex(nullptr, size, &trampoline, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return errno != 0 ? errno : EAGAIN;
    start.release();  // the new thread owns it
    handle = thread;
    return 0;
}

int join_thread(std::uintptr_t handle) {
    const auto thread = reinterpret_cast<HANDLE>(handle);
    const DWORD waited = ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return waited == WAIT_OBJECT_0 ? 0 : EINVAL;
}

void detach_thread(std::uintptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

void name_current_thread(const std::string& name) {
    if (const auto set = set_thread_description()) set(::GetCurrentThread(), win32::widen(name).c_str());
}

bool is_main_thread() { return ::GetCurrentThreadId() == g_main_thread_id; }

}  // namespace runner::platform::native
