#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vell_common {

// Whether a character reads as the text it is wherever a tool's bytes are
// shown: not a control character (C0, DEL, C1), not a line or paragraph
// separator, not a bidirectional control (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), any of which could make a line of the
// tool's look like another, or hide part of it; not U+FFFE or U+FFFF, which
// an XML report cannot hold, so that every report format shows the same text.
bool plain_character(char32_t c);

// The piece at the start of `bytes` (not empty): a well-formed character, or
// one byte of an ill-formed sequence, and whether it is a plain character.
struct TextPiece {
    std::string_view bytes;
    bool plain = false;
};
TextPiece first_piece(std::string_view bytes);

// How a tool's bytes are shown, the one rendering of them wherever they
// appear (a transcript's lines, a failure message, a repro script's output).
struct ShownText {
    bool line_feeds = false;  // a line feed stays one; else it is \n
    bool backslashes = true;  // a backslash is \\, so no escape reads as another; else it stands as it is
    char quote = 0;           // when not zero, written after a backslash too
};

// The first `limit` bytes of `bytes` at most, cut before a character that
// would not fit whole (`shown` is set to the bytes kept): plain characters
// and tabs as they stand; NUL as \0, a carriage return as \r, a line feed as
// `how` says, and every other control character, separator or bidirectional
// control and every byte of an ill-formed sequence as \xHH, byte by byte.
std::string escape_output(std::string_view bytes, std::size_t limit, ShownText how, std::size_t& shown);

// A tool's text inside a failure message: all of it, on the message's line
// (a line feed as \n), backslashes as they stand, so that a message of plain
// printable output is the output itself and no byte of the tool's is a
// control character or starts a line of its own.
std::string message_text(std::string_view bytes);

}  // namespace vell_common
