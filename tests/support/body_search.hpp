#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hook_contract {

// How a check finds a message body in what hook-check printed. The output's
// layout is the tool's own: a body may stand in it as it is, inside a JSON
// string (with any of JSON's escapes), inside XML (entities, character
// references, CDATA sections), or in XML inside a JSON string. A body is
// looked for in every reading of the output that undoes such an escaping,
// so that any sound escaping is found and a body whose text was changed is
// not.

// The readings of `output`, each a text a body is searched in: the output
// itself; when the output (or, failing that, each of its lines) parses as
// JSON, every string value of the document, at any depth; and the
// XML-decoded form of each of those.
std::vector<std::string> output_readings(std::string_view output);

// XML character data decoded: the five predefined entities, decimal and
// hexadecimal character references (written as UTF-8) and CDATA sections
// (their content taken as it stands, so "]]>" split over two sections comes
// back whole). Markup and anything else that is not a valid reference stay
// as they are.
std::string decode_xml_text(std::string_view text);

// How many times `body` occurs in the reading of `output` that holds it most
// often (occurrences do not overlap); 0 when no reading holds it.
std::size_t count_body(std::string_view output, std::string_view body);

// Whether some reading of `output` holds `body`.
inline bool has_body(std::string_view output, std::string_view body) { return count_body(output, body) > 0; }

}  // namespace hook_contract
