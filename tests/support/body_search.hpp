#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell_testing {

// How a check finds a message body in what hook-check printed: the way an
// agent host reads it, and then the agent. The docs (docs/writing-cases.md,
// "Finding a body in the output") quote these rules; keep the two in agreement.
//
// 1. Standard output is read as the tool wrote it, and must be UTF-8: a byte
//    that is no part of a character fails, naming its offset. An output that
//    is empty after trimming white space is "nothing printed"; anything else
//    must be exactly one JSON document.
// 2. Bodies are looked for only in the document's decoded string values,
//    inside a `vell_messages` element. Its structure is read as XML: tags,
//    quoted attributes, CDATA sections, comments, processing instructions,
//    the five predefined entities and character references (decimal or hex;
//    not U+0000, not a surrogate). A `<vell_messages` inside a CDATA section,
//    a comment or a processing instruction starts nothing, and neither does a
//    name that only begins with it; each occurrence of a body counts once.
// 3. Characters are taken as they stand, as the agent reads them: no
//    line-end normalisation (a CR stays a CR, CR LF stays CR LF), no
//    attribute-value normalisation, and every character but U+0000 is taken
//    raw in text, attribute values and CDATA, control characters, U+FFFE and
//    U+FFFF included ('<', '&' and an attribute's quote stay markup). A body
//    whose CR came out as LF, or whose control character was dropped or
//    replaced, is a changed body.
// 4. What leaves the structure unclear fails, saying what is wrong and where
//    (the JSON pointer of the string, line and column in characters): a
//    "]]>" ending a CDATA section early, a bare '<' or '&' in text, an
//    element never closed, a body pasted into the JSON unescaped.

// What an agent host reads of an output.
struct OutputReading {
    // Nothing but white space was printed: no messages, nothing to read (the
    // "no messages" answer, not a malformed one).
    bool empty = false;
    // What keeps a host from reading the messages ("" when nothing does):
    // the output is not one JSON document, no string of it holds a
    // `vell_messages` element, or an element is not well formed (what is
    // wrong and where). Then `texts` is empty.
    std::string problem;
    // The decoded character data of each element inside every `vell_messages`
    // element (one text per run between tags; comments and processing
    // instructions do not end a run) and every attribute value.
    std::vector<std::string> texts;
};

// Reads `output`, the bytes hook-check wrote, as an agent host does.
OutputReading read_output(std::string_view output);

// The texts a body is searched in: read_output(output).texts.
std::vector<std::string> output_readings(std::string_view output);

// How many times `body` occurs in the texts of `output` (occurrences do not
// overlap: "aa" in "aaa" is one; a body split over two texts is none); 0
// for an empty body or an output that cannot be read.
std::size_t count_body(std::string_view output, std::string_view body);

// Whether the texts of `output` hold `body` whole.
inline bool has_body(std::string_view output, std::string_view body) { return count_body(output, body) > 0; }

// For checks that a body was NOT handed over (to another agent, again, after
// it expired): the first distinctive part of `body` that `output` shows
// anywhere a host or an agent could read it, or nullopt. A part is a run of
// the body's characters long enough to tell it from ordinary text (the whole
// body up to 8 characters; else half of it, at least 8 and at most 32
// characters), so a body leaked in half is seen too. Parts found only inside
// an occurrence of a text of `may_hold` (the bodies the output rightly hands
// over) do not count. Looked for in every string value when the output is
// one JSON document, else in the raw output and in every string value of
// each line that is one; each read with XML decoded (decode_xml_text):
// a leak counts however malformed the output around it.
std::optional<std::string> shown_part(std::string_view output, std::string_view body,
                                      const std::vector<std::string>& may_hold = {});

// Whether `output` shows `body` or a distinctive part of it (shown_part).
inline bool shows_part(std::string_view output, std::string_view body,
                       const std::vector<std::string>& may_hold = {}) {
    return shown_part(output, body, may_hold).has_value();
}

// What the cases call. hands_over is has_body; when the body is not found
// because the output cannot be read, it also prints what was wrong into the
// case's output ("[body finder] ...", shown with a failure), so a failure's
// unchanged message comes with its reason. leaks is shows_part; when it finds
// a part, it prints which.
bool hands_over(std::string_view output, std::string_view body);
bool leaks(std::string_view output, std::string_view body, const std::vector<std::string>& may_hold = {});

// The first look for a body: whether a decoded string value of the output's
// JSON holds it anywhere, as it stands or with XML's escapes decoded
// (decode_xml_text), inside a `vell_messages` element or not. An output that
// is not one JSON document holds none, and says why as hands_over does.
bool strings_hold(std::string_view output, std::string_view body);

// XML character data decoded leniently, for reading a leak in text that need
// not be well formed: the five predefined entities, decimal and hexadecimal
// character references with any number of digits (written as UTF-8) and CDATA
// sections (their content taken as it stands, so "]]>" split over two
// sections comes back whole). Markup and anything else that is not a valid
// reference (an unknown entity, a reference to no character, such as a
// surrogate or 0) stay as they are.
std::string decode_xml_text(std::string_view text);

}  // namespace vell_testing
