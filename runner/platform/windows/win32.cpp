/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into IoError. Both
 * conversions call the system twice, first for the length and then to fill a string of that size;
 * a failed conversion gives an empty string.
 */
#include "runner/platform/windows/win32.hpp"

#include <climits>

namespace runner::platform::win32 {

std::wstring widen(std::string_view utf8) {
    // The system call treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    // The call takes an int length; longer input is cut at INT_MAX.
    const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(std::min<std::size_t>(wide.size(), INT_MAX));
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

IoError error_from(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end in a full stop and a line break, which would split the text from its
    // suffix: code 5, "Access is denied.\r\n" in English, becomes "Access is denied (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "system error";
    const auto value = static_cast<int>(code);
    return IoError{std::error_code(value, std::system_category()), text + " (os error " + std::to_string(code) + ")"};
}

// Call it straight after the failure, before another system call replaces the thread's error code.
IoError last_error() { return error_from(::GetLastError()); }

}  // namespace runner::platform::win32
