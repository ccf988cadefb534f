#include "common/utf8.hpp"

#include <cstdint>

namespace vell_common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or, when it is
// ill-formed, the negated length of its maximal subpart (at least 1).
// Follows table 3-7 (well-formed UTF-8 byte sequences).
int sequence_length(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return -i;
    }
    return need;
}

// Where the well-formed run that starts at `from` ends: at the first
// ill-formed sequence, or at the end of `bytes`.
std::size_t end_of_well_formed(std::string_view bytes, std::size_t from) {
    std::size_t i = from;
    while (i < bytes.size()) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const int n = sequence_length(bytes.substr(i));
        if (n < 0) break;
        i += static_cast<std::size_t>(n);
    }
    return i;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    // Well-formed runs are copied whole, not sequence by sequence: messages
    // of megabytes pass through here.
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t end = end_of_well_formed(bytes, i);
        out.append(bytes.substr(i, end - i));
        if (end == bytes.size()) break;
        out.append(kReplacement);
        i = end + static_cast<std::size_t>(-sequence_length(bytes.substr(end)));
    }
    return out;
}

int utf8_sequence_length(std::string_view s) { return sequence_length(s); }

bool is_valid_utf8(std::string_view bytes) { return end_of_well_formed(bytes, 0) == bytes.size(); }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace vell_common
