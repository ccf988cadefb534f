/*
 * Finds the temporary directory, makes directories, and keeps lock files whose byte lock shows
 * that their owner is alive. Both ways of taking a lock open the file, lock it without waiting,
 * then check that it was not deleted meanwhile; the open handle is the lock, held until drop_lock
 * closes it.
 */
#include "runner/platform/temp_dir.hpp"

#include "runner/platform/windows/win32.hpp"

namespace runner::platform::native {

IoResult<std::filesystem::path> temp_directory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    // On success the length excludes the terminator, so at most MAX_PATH + 1 fits; a larger value
    // is the size needed.
    if (length == 0 || length > MAX_PATH + 1) return win32::last_error();
    return std::filesystem::path(std::wstring(buffer, length));
}

IoResult<bool> make_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    // False tells the caller that the name is taken, apart from a real failure.
    if (error == ERROR_ALREADY_EXISTS) return false;
    return win32::error_from(error);
}

namespace {

// Whether the file behind `file` is still there for others to find: not
// removed (pending deletion) by a cleaner of another process.
bool still_linked(HANDLE file) noexcept {
    FILE_STANDARD_INFO info{};
    return ::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && !info.DeletePending &&
           info.NumberOfLinks > 0;
}

// Locks the first byte only; a holder elsewhere makes this fail at once instead of waiting.
bool lock_at_once(HANDLE file) noexcept {
    OVERLAPPED at{};
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Sharing deletion lets drop_lock delete the file while its handle is still open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

IoResult<LockHandle> take_new_lock(const std::filesystem::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
            return kNoLock;  // taken, or still being removed
        }
        return win32::error_from(error);
    }
    // Between creation and locking, another process can open, lock or delete the new file through
    // take_abandoned_lock.
    if (!lock_at_once(file) || !still_linked(file)) {
        ::CloseHandle(file);
        return kNoLock;
    }
    return reinterpret_cast<LockHandle>(file);
}

LockHandle take_abandoned_lock(const std::filesystem::path& path) noexcept {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kNoLock;
    if (!lock_at_once(file) || !still_linked(file)) {
        ::CloseHandle(file);
        return kNoLock;
    }
    return reinterpret_cast<LockHandle>(file);
}

// Deletes before closing, so whoever gets the lock afterwards finds the file unlinked and gives
// up.
void drop_lock(const std::filesystem::path& path, LockHandle lock) noexcept {
    ::DeleteFileW(path.c_str());
    ::CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace runner::platform::native
