/*
 * Error text comes from the system as UTF-16, passes through narrow() and falls back to the bare
 * code, so describe() never returns an empty string.
 */
#include "tool/platform/windows/win32.hpp"

#include <algorithm>
#include <climits>

namespace vell::platform::win32 {

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(std::min<std::size_t>(wide.size(), INT_MAX));
    // Measures only; given an explicit size, it counts no terminating null.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::string describe(DWORD code) {
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the system store a pointer to its own allocation in `buffer`, hence
    // the cast and the LocalFree.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) ::LocalFree(buffer);
    // "Access is denied.\r\n" becomes "Access is denied", ready for use mid-sentence.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

}  // namespace vell::platform::win32
