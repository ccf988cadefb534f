/*
 * Finds the system's temporary path and creates single directories, reporting failures as IoError.
 */
#include "runner/platform/temp_dir.hpp"

#include "runner/platform/windows/win32.hpp"

namespace runner::platform::native {

IoResult<std::filesystem::path> temp_directory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return win32::last_error();
    return std::filesystem::path(std::wstring(buffer, length));
}

IoResult<bool> make_directory(const std::filesystem::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD error = ::GetLastError();
    // A name already taken is a plain false, not an error, so a caller can tell a collision from a
    // real failure.
    if (error == ERROR_ALREADY_EXISTS) return false;
    return win32::error_from(error);
}

}  // namespace runner::platform::native
