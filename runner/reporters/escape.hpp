#pragma once
// The text forms of the machine-readable reports: JSON string escapes, the
// number form of durations, XML attribute values and CDATA sections.

#include <string>
#include <string_view>

#include "runner/records.hpp"

namespace runner::reporters {

// The bytes escaped for the inside of a JSON string, byte by byte: " and \,
// the short escapes \b \t \n \f \r, every other byte below 0x20 and 0x7F as
// \u00xx (lower-case hex). Every other byte, UTF-8 or not, is copied.
std::string json_escape(std::string_view text);

// Seconds in the shortest decimal form that reads back to the same double,
// never in exponent form: two seconds are "2", a quarter second "0.25".
std::string json_seconds(Duration d);

// Characters XML 1.0 does not allow anywhere in a document, even escaped:
// bytes below 0x20 other than tab, line feed and carriage return, and the
// code points U+FFFE and U+FFFF. Each becomes U+FFFD.
std::string replace_xml_forbidden(std::string_view text);

// A double-quoted attribute value: decoded as UTF-8 with replacement,
// forbidden characters as above, then &, < and " as entity references and
// line feed, tab and carriage return as &#xA;, &#x9; and &#xD;, so the value
// never breaks the line and reads back unchanged.
std::string xml_attribute(std::string_view text);

// Text as one line of CDATA sections: forbidden characters as above, "]]>"
// and "<?" split across two sections, each line feed and carriage return
// written as &#xA; and &#xD; between sections; an empty section remains only
// at either end.
// `text` is already decoded UTF-8.
std::string cdata_form(std::string_view text);

}  // namespace runner::reporters
