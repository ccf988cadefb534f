/*
 * Trims Unicode white space from both ends of a UTF-8 view by decoding one code point at a time,
 * and asks the file system about paths without throwing.
 */
#include "tests/support/text.hpp"

#include <cstdint>

namespace vell_testing {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at byte `i` of well-formed UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the length: 0xE3 lies below 0xF0, so it starts three bytes.
    len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off by the end becomes U+FFFD, which is not white space, so trimming stops
    // there.
    if (i + len > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    return c;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t start = 0, len = 0;
    while (start < text.size() && is_white_space(decode_at(text, start, len))) start += len;
    std::size_t end = text.size();
    while (end > start) {
        // For a trailing U+3000 (E3 80 80), `begin` steps back over two continuation bytes to E3.
        std::size_t begin = end - 1;  // back up to the start of the last code point
        while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
        if (!is_white_space(decode_at(text, begin, len))) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace vell_testing
