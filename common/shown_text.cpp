/*
 * Renders raw bytes as text that is readable wherever it is shown. first_piece takes one piece off
 * the front, and escape_output repeats that on the rest until the input or the limit runs out,
 * picking a form for each piece. message_text runs the same loop with fixed options. No state
 * outlives a call.
 */
#include "common/shown_text.hpp"

#include <algorithm>
#include <cstdio>

#include "common/utf8.hpp"

namespace vell_common {
namespace {

// The code point of a well-formed sequence.
char32_t code_point(std::string_view seq) {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
    switch (seq.size()) {
        case 1: return b(0);
        case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        // Four bytes: F0 9F 98 80 gives 0x1F600.
        default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

}  // namespace

bool plain_character(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF) return false;
    if (c == 0x061C || c == 0x200E || c == 0x200F) return false;
    if (c >= 0x2028 && c <= 0x202E) return false;
    return !(c >= 0x2066 && c <= 0x2069);
}

TextPiece first_piece(std::string_view bytes) {
    const int n = utf8_sequence_length(bytes);
    const std::string_view seq = bytes.substr(0, n > 0 ? static_cast<std::size_t>(n) : 1);
    // The length test comes first, so code_point never sees an ill-formed byte.
    return {seq, n > 0 && plain_character(code_point(seq))};
}

std::string escape_output(std::string_view bytes, std::size_t limit, ShownText how, std::size_t& shown) {
    std::string out;
    out.reserve(std::min(bytes.size(), limit) + 16);
    shown = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const TextPiece piece = first_piece(bytes.substr(at));
        const std::string_view seq = piece.bytes;
        // The limit counts input bytes, not output: with limit 4, "abc" and a two-byte character
        // stop at shown = 3.
        if (at + seq.size() > limit) break;  // a character is kept whole or not at all
        at += seq.size();
        shown = at;
        const char c = seq[0];
        // Tested before piece.plain, since a backslash or quote is itself plain and would go out
        // unescaped.
        if ((c == '\\' && how.backslashes) || (how.quote != 0 && c == how.quote)) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += how.line_feeds ? "\n" : "\\n";
        } else if (c == '\t' || piece.plain) {
            out += seq;
        } else if (c == '\0') {
            out += "\\0";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // U+0085, bytes C2 85, becomes \xc2\x85.
            for (const char byte : seq) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(byte)));
                out += hex;
            }
        }
    }
    return out;
}

std::string message_text(std::string_view bytes) {
    std::size_t shown = 0;
    // A limit of the full size cuts nothing, so shown is not needed.
    return escape_output(bytes, bytes.size(), ShownText{.line_feeds = false, .backslashes = false}, shown);
}

}  // namespace vell_common
