// The Windows name rules' UTF-16 reading against the C library's iconv, for
// every code point: iconv gives each one's UTF-16 and UTF-8 forms, and the
// name made of all of them must read as the UTF-8 iconv made.

#include "tool/platform/windows/name_rules.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vell::platform::windows::utf16_to_utf8;

// The bytes iconv makes of `code_points` (UTF-32LE) in `to_code`.
std::string iconv_from_utf32(const std::vector<char32_t>& code_points, const char* to_code) {
    iconv_t cd = ::iconv_open(to_code, "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open(" << to_code << ", UTF-32LE): " << std::strerror(errno);
        return {};
    }
    std::string in(code_points.size() * 4, '\0');
    for (std::size_t i = 0; i < code_points.size(); ++i)
        for (std::size_t b = 0; b < 4; ++b)
            in[i * 4 + b] = static_cast<char>((static_cast<std::uint32_t>(code_points[i]) >> (8 * b)) & 0xFF);
    std::string out(in.size() + 16, '\0');  // UTF-8 and UTF-16 never take more than UTF-32
    char* in_at = in.data();
    std::size_t in_left = in.size();
    char* out_at = out.data();
    std::size_t out_left = out.size();
    const std::size_t converted = ::iconv(cd, &in_at, &in_left, &out_at, &out_left);
    ::iconv_close(cd);
    if (converted == static_cast<std::size_t>(-1) || in_left != 0) {
        ADD_FAILURE() << "iconv to " << to_code << " stopped with " << in_left << " bytes left: " << std::strerror(errno);
        return {};
    }
    out.resize(out.size() - out_left);
    return out;
}

std::u16string utf16_units(const std::string& utf16le) {
    std::u16string units(utf16le.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(utf16le[2 * i]) |
                                         (static_cast<unsigned char>(utf16le[2 * i + 1]) << 8));
    return units;
}

// Every scalar value, in blocks of one plane's size, so that a difference
// names the block it is in.
TEST(WindowsNameRules, EveryCodePointReadsAsIconvEncodesIt) {
    constexpr char32_t kBlock = 0x10000;
    for (char32_t first = 0; first < 0x110000; first += kBlock) {
        std::vector<char32_t> code_points;
        for (char32_t c = first; c < first + kBlock; ++c)
            if (c < 0xD800 || c > 0xDFFF) code_points.push_back(c);
        const std::u16string units = utf16_units(iconv_from_utf32(code_points, "UTF-16LE"));
        const std::string utf8 = iconv_from_utf32(code_points, "UTF-8");
        ASSERT_FALSE(units.empty());
        const auto read = utf16_to_utf8(units);
        ASSERT_TRUE(read.has_value()) << "U+" << std::hex << std::uint32_t{first} << " block";
        if (*read == utf8) continue;
        // Name the first code point that reads otherwise.
        for (char32_t c : code_points) {
            const auto one = utf16_to_utf8(utf16_units(iconv_from_utf32({c}, "UTF-16LE")));
            ASSERT_EQ(one, iconv_from_utf32({c}, "UTF-8")) << "U+" << std::hex << std::uint32_t{c};
        }
        FAIL() << "U+" << std::hex << std::uint32_t{first} << " block reads otherwise";
    }
}

}  // namespace
