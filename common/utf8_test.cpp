/*
 * Checks the lossy UTF-8 decoder, the validity check and the encoder on fixed byte sequences, and
 * the path conversions on a real directory. One table of inputs drives decoding and validation
 * together, so the two cannot disagree about a row unnoticed. The encoder's results are compared
 * with literal bytes and then go through the validity check as one joined text. The path test
 * creates a file, lists its directory and expects the same text back.
 */
#include "common/utf8.hpp"

#include "common/path_text.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vell_common::decode_utf8_lossy;
using vell_common::is_valid_utf8;

// A std::string rather than a literal, so that rows can join it to literals and to itself with +.
const std::string R = "\xEF\xBF\xBD";

struct LossyCase {
    // Printed on failure and also turned into the test's name, so it must stay unique once spaces
    // and punctuation have become underscores.
    const char* what;
    std::string input;
    std::string expected;
};

class Utf8Lossy : public testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesMaximalSubparts) {
    const auto& c = GetParam();
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.what;
    // Decoded text is itself well-formed, so an ill-formed input can never equal its expected
    // output, while a well-formed one must.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.what;
}

// In E2 82 x the lead wants three bytes and the third fails, so sequence_length gives -2 and one
// replacement covers both bytes. In ED A0 80 the second byte is above 9F, which gives -1; A0 and
// 80 then fail alone, making three.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    testing::Values(
        LossyCase{"empty", "", ""},
        LossyCase{"ascii and newline", "a\nb", "a\nb"},
        LossyCase{"lone 0xFF between text", "ab\xFF" "cd", "ab" + R + "cd"},
        LossyCase{"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        LossyCase{"truncated 3-byte is one subpart", "\xE2\x82" "x", R + "x"},
        LossyCase{"truncated 4-byte at end", "\xF0\x9F\x98", R},
        LossyCase{"overlong C0 80 is two", "\xC0\x80", R + R},
        LossyCase{"surrogate ED A0 80 is three", "\xED\xA0\x80", R + R + R},
        LossyCase{"above U+10FFFF F4 90", "\xF4\x90\x80\x80", R + R + R + R},
        LossyCase{"lead F5 is never valid", "\xF5\x80\x80\x80", R + R + R + R},
        LossyCase{"lead F7 is never valid", "\xF7\xBF\xBF\xBF", R + R + R + R},
        LossyCase{"E0 80 overlong", "\xE0\x80\x80", R + R + R},
        LossyCase{"stray continuation bytes", "\x80\xBF", R + R},
        // Unicode's own example (table 3-8): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
        LossyCase{"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
                         [](const auto& param_info) {
                             std::string name;
                             // The cast matters where char is signed: std::isalnum is undefined
                             // for negative values other than EOF.
                             for (char ch : std::string(param_info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Each length's first and last code point, against the bytes the Unicode
// Standard gives (table 3-6), and every one of them reads back as valid.
TEST(Utf8Encode, GivesEachLengthsBoundariesTheirBytes) {
    // U+0000 needs the counted constructor, as a literal would end at the NUL and give an empty
    // string.
    const std::pair<char32_t, std::string> rows[] = {
        {0x0, std::string(1, '\0')},   {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},      {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},     {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xE9, "\xC3\xA9"},           {0x1F600, "\xF0\x9F\x98\x80"},
    };
    std::string all;
    for (const auto& [code_point, bytes] : rows) {
        // Starting from a non-empty string shows that the bytes are appended and what was there is
        // kept.
        std::string out = "x";
        vell_common::append_utf8(out, code_point);
        EXPECT_EQ(out, "x" + bytes) << "U+" << std::hex << static_cast<std::uint32_t>(code_point);
        all += out;
    }
    EXPECT_TRUE(is_valid_utf8(all));
}

// A name made from UTF-8 text is the name the system stores, and reads back
// as the same text: what a home with non-ASCII letters in its path needs.
TEST(PathText, NonAsciiNamesRoundTripThroughTheSystem) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("utf8_test." + std::to_string(std::random_device{}()));
    fs::create_directory(dir);
    const std::string name = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";  // café € and an emoji
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // directory is listed.
    std::ofstream(dir / vell_common::path_from_utf8(name)) << "x";
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir)) listed.push_back(vell_common::path_to_utf8(entry.path().filename()));
    fs::remove_all(dir);
    EXPECT_EQ(listed, std::vector<std::string>{name});
    EXPECT_EQ(vell_common::path_to_utf8(vell_common::path_from_utf8("a/" + name)), "a/" + name);
}

}  // namespace
