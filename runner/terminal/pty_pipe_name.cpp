#include "runner/terminal/pty_pipe_name.hpp"

namespace runner::terminal {
namespace {

bool is_hex_digit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool is_wide_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Removes `prefix` from the front of `text` when it is there.
bool take(std::wstring_view& text, std::wstring_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Removes a non-empty run of characters that pass `test`.
template <class Test>
bool take_run(std::wstring_view& text, Test test) {
    std::size_t length = 0;
    while (length < text.size() && test(text[length])) ++length;
    text.remove_prefix(length);
    return length > 0;
}

}  // namespace

bool is_msys_or_cygwin_pty_name(std::wstring_view name) {
    if (!take(name, L"\\msys-") && !take(name, L"\\cygwin-")) return false;
    if (!take_run(name, is_hex_digit) || !take(name, L"-pty") || !take_run(name, is_wide_digit)) return false;
    return name == L"-from-master" || name == L"-to-master";
}

}  // namespace runner::terminal
