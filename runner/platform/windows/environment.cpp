#include "runner/platform/environment.hpp"

#include <string_view>

#include "runner/platform/windows/win32.hpp"

namespace runner::platform {
namespace {

bool valid_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char kPathListSeparator = ';';

// The process's own environment block, not the C library's copy of it: the
// copy cannot hold an empty value, and is in the ANSI code page.
std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide_name = win32::widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            value.clear();
            break;
        }
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);  // the size asked for, its terminating NUL included
    }
    if (!valid_utf16(value)) return std::nullopt;
    return win32::narrow(value);
}

}  // namespace runner::platform
