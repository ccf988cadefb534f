/*
 * Judges names by Windows rules with plain string work, and converts stored UTF-16 names to UTF-8.
 * name_reason tests for a colon, then the ending, then a device name, and the first rule that
 * applies gives the reason.
 */
#include "tool/platform/windows/name_rules.hpp"

#include <array>

#include "common/utf8.hpp"

namespace vell::platform::windows {
namespace {

// Only ASCII letters change, whatever the locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool ascii_letter(char c) { return ascii_upper(c) >= 'A' && ascii_upper(c) <= 'Z'; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

bool device_name(std::string_view stem) {
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (equal_ignoring_case(stem, device)) return true;
    // COMn and LPTn, n a digit or one of the superscripts 1, 2, 3 in UTF-8.
    constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    for (std::string_view port : {"COM", "LPT"}) {
        // A bare "COM" is too short to be a port. "COM10" leaves "10", which is neither one digit
        // nor a superscript, so it is an ordinary name.
        if (stem.size() < 4 || !equal_ignoring_case(stem.substr(0, 3), port)) continue;
        const std::string_view number = stem.substr(3);
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
        for (std::string_view superscript : kSuperscripts)
            if (number == superscript) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> name_reason(std::string_view name) {
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        // "C:x" has its colon at 1 after a letter; "1:x" and ":x" do not and count as streams.
        if (colon == 1 && ascii_letter(name[0])) return "it names a drive on Windows";
        return "it names an alternate data stream on Windows";
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return "it ends in a dot or a space, which Windows drops";
    // The device is the part before the first dot, without trailing spaces.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // For "Nul .tar.gz" the stem is "Nul " up to the first dot, then "Nul", which matches. ".con"
    // leaves an empty stem and passes.
    if (device_name(stem)) return "it is a device name on Windows";
    return std::nullopt;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view name) {
    std::string text;
    text.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A low half that comes first fails `c <= 0xDBFF`, and a high half at the end fails
            // the bounds test before name[i + 1] is read.
            const bool paired = c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
            if (!paired) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the low
            // half, so the loop goes on after the pair.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        }
        vell_common::append_utf8(text, c);
    }
    return text;
}

}  // namespace vell::platform::windows
