#pragma once

#include <string>
#include <string_view>

namespace vell_common {

// Decodes bytes as UTF-8 with replacement: every maximal subpart of an
// ill-formed sequence becomes one U+FFFD (the Unicode Standard's recommended
// practice, section 3.9), and well-formed text is copied unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The length of the well-formed sequence at the start of `s` (not empty), or,
// when it is ill-formed, the negated length of its maximal subpart (at least
// 1): what decode_utf8_lossy replaces by one U+FFFD.
int utf8_sequence_length(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a
// surrogate: the caller has checked).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vell_common
