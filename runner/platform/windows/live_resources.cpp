#include "runner/platform/live_resources.hpp"

#include <algorithm>
#include <cstdlib>

#include "runner/platform/windows/win32.hpp"

namespace runner::platform::native {

// A recorded child's id cannot have passed to another process: its owner
// keeps the process handle open until it has forgotten the id.
void kill_child(pid_t pid) noexcept {
    // The child's job holds everything it started.
    const win32::UniqueHandle job(
        ::OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, win32::run_job_name(static_cast<DWORD>(pid)).c_str()));
    if (job.get() != nullptr) ::TerminateJobObject(job.get(), 1);
    // The process is also ended by its id, which covers a child whose job could not be opened.
    const win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process.get() != nullptr) ::TerminateProcess(process.get(), 1);
}

void wait_child(pid_t pid, int* status) noexcept {
    const win32::UniqueHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // With no process to open, `status` is left as the caller set it.
    if (process.get() == nullptr) return;
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (status != nullptr && ::GetExitCodeProcess(process.get(), &code)) *status = static_cast<int>(code);
}

bool wait_killed_child(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
    const win32::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (process.get() == nullptr) return true;  // gone already
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed, say by 250 ms, gives -250 and becomes 0, a mere poll. The upper
    // bound stays below INFINITE, so a far deadline cannot turn into an endless wait.
    const auto limit = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
    return ::WaitForSingleObject(process.get(), limit) == WAIT_OBJECT_0;
}

// A run's processes are held by its job object and never become this
// process's: there are no orphans to end.
std::size_t end_orphans(std::span<const pid_t>, std::chrono::steady_clock::time_point, bool) noexcept { return 0; }

void remove_tree(const std::filesystem::path& root, std::error_code& ec) noexcept {
    // A read-only file or directory cannot be deleted on Windows: clear the
    // attribute everywhere first.
    std::error_code walk_error;
    // An error in the walk ends only the clearing; the removal below still runs, and its result
    // alone reaches `ec`.
    for (auto it = std::filesystem::recursive_directory_iterator(root, walk_error);
         !walk_error && it != std::filesystem::recursive_directory_iterator(); it.increment(walk_error)) {
        const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set and would pass for read-only, so it is ruled
        // out first.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            ::SetFileAttributesW(it->path().c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        }
    }
    // The walk yields what is below the root, not the root itself.
    const DWORD attributes = ::GetFileAttributesW(root.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(root.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    std::filesystem::remove_all(root, ec);
}

// Skips static destructors and atexit handlers.
void exit_now(int status) noexcept { std::_Exit(status); }

}  // namespace runner::platform::native
