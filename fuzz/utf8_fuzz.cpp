// Fuzzes the lossy UTF-8 decoder against a reference decoder written here
// from the table of well-formed byte sequences: at each position the longest
// prefix of any well-formed sequence is taken; a whole sequence is copied,
// anything shorter (at least one byte) becomes one U+FFFD. The decoder's
// output must also be valid, unchanged for valid input, and a fixed point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace {

struct ByteRange {
    std::uint8_t lo;
    std::uint8_t hi;
};

// One row of the table: the allowed range of each byte of a sequence.
struct Row {
    std::size_t length;
    std::array<ByteRange, 4> bytes;
};

constexpr ByteRange kTail{0x80, 0xBF};

constexpr std::array<Row, 9> kWellFormed = {{
    {1, {{{0x00, 0x7F}}}},
    {2, {{{0xC2, 0xDF}, kTail}}},
    {3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, kTail}}},
    {3, {{{0xE1, 0xEC}, kTail, kTail}}},
    {3, {{{0xED, 0xED}, {0x80, 0x9F}, kTail}}},
    {3, {{{0xEE, 0xEF}, kTail, kTail}}},
    {4, {{{0xF0, 0xF0}, {0x90, 0xBF}, kTail, kTail}}},
    {4, {{{0xF1, 0xF3}, kTail, kTail, kTail}}},
    {4, {{{0xF4, 0xF4}, {0x80, 0x8F}, kTail, kTail}}},
}};

// How many bytes at the start of `s` the row accepts, up to its length.
std::size_t matched(const Row& row, std::string_view s) {
    std::size_t n = 0;
    while (n < row.length && n < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[n]);
        if (b < row.bytes[n].lo || b > row.bytes[n].hi) break;
        ++n;
    }
    return n;
}

struct Reference {
    std::string text;
    bool valid = true;
};

Reference reference_decode(std::string_view s) {
    Reference out;
    while (!s.empty()) {
        std::size_t longest = 0;
        bool whole = false;
        for (const Row& row : kWellFormed) {
            const std::size_t n = matched(row, s);
            if (n == row.length) {
                whole = true;
                longest = n;
                break;
            }
            if (n > longest) longest = n;
        }
        if (whole) {
            out.text += s.substr(0, longest);
        } else {
            out.text += "\xEF\xBF\xBD";
            out.valid = false;
        }
        s.remove_prefix(longest == 0 ? 1 : longest);
    }
    return out;
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string decoded = vell_common::decode_utf8_lossy(input);
    const Reference reference = reference_decode(input);

    require(decoded == reference.text);
    require(vell_common::is_valid_utf8(input) == reference.valid);
    require(vell_common::is_valid_utf8(decoded));
    if (reference.valid) require(decoded == input);
    require(vell_common::decode_utf8_lossy(decoded) == decoded);
    return 0;
}
