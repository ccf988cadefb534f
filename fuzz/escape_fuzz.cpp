// Fuzzes the text forms of the machine-readable reports: every output must
// read back, through an independent parser, to what went in.
//
// - JSON: the escaped text, in quotes, parses (nlohmann::json) to the text;
//   the escapes leave no raw control byte or 0x7F.
// - Durations: the seconds of the input's first eight bytes as nanoseconds
//   parse back to the same double, with no exponent and no shorter decimal
//   that would.
// - XML: an attribute value and a CDATA form, each in a one-element document,
//   parse (libxml2) to the text with the characters XML cannot hold as U+FFFD.
//   The CDATA form is also read by a strict reader of its own small grammar:
//   sections and line-break references, nothing else, empty sections only at
//   either end.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "runner/reporters/escape.hpp"

namespace {

using namespace runner::reporters;

void require(bool condition) {
    if (!condition) std::abort();
}

// --- JSON -----------------------------------------------------------------

void check_json(const std::string& text) {
    const std::string escaped = json_escape(text);
    for (const char c : escaped) {
        const auto b = static_cast<unsigned char>(c);
        require(b >= 0x20 && b != 0x7F);
    }
    const auto parsed = nlohmann::json::parse("\"" + escaped + "\"", nullptr, false);
    require(parsed.is_string() && parsed.get<std::string>() == text);
}

double parse_double(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    require(ec == std::errc{} && end == text.data() + text.size());
    return value;
}

// The decimal digits (and point) of `text` plus one unit in the last place.
std::string increment_last_digit(std::string text) {
    for (auto i = text.size(); i-- > 0;) {
        if (text[i] == '.') continue;
        if (text[i] != '9') {
            ++text[i];
            return text;
        }
        text[i] = '0';
    }
    return "1" + text;
}

void check_seconds(std::string_view bytes) {
    std::int64_t nanoseconds = 0;
    std::memcpy(&nanoseconds, bytes.data(), std::min(bytes.size(), sizeof nanoseconds));
    const runner::Duration d(nanoseconds);
    const double seconds = std::chrono::duration<double>(d).count();
    const std::string text = json_seconds(d);

    require(text.find_first_of("eE") == std::string::npos);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    require(parsed.is_number() && parsed.get<double>() == seconds);

    // Shortest: with a fractional part, its last digit is needed; neither
    // neighbour with one digit fewer reads back to the same double.
    const auto point = text.find('.');
    if (point == std::string::npos) return;
    require(text.back() != '0');
    const bool negative = text.front() == '-';
    std::string digits = text.substr(negative ? 1 : 0);
    digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
    const std::string sign = negative ? "-" : "";
    require(parse_double(sign + digits) != seconds);
    require(parse_double(sign + increment_last_digit(digits)) != seconds);
}

// --- XML ------------------------------------------------------------------

// Valid UTF-8 with each character XML 1.0 cannot hold (controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF) as U+FFFD. Surrogates
// cannot occur in valid UTF-8.
std::string xml_representable(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const std::string_view ch = text.substr(i, length);
        const bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
        out += control || ch == "\xEF\xBF\xBE" || ch == "\xEF\xBF\xBF" ? std::string_view("\xEF\xBF\xBD") : ch;
        i += length;
    }
    return out;
}

struct XmlDocument {
    xmlDocPtr doc;
    explicit XmlDocument(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "report.xml", "UTF-8",
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
    ~XmlDocument() { xmlFreeDoc(doc); }
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
};

std::string take_xml_string(xmlChar* text) {
    require(text != nullptr);
    std::string out(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return out;
}

void check_attribute(std::string_view input, const std::string& expected) {
    const std::string value = xml_attribute(input);
    require(value.find_first_of("\n\r\t\"<") == std::string::npos);
    const XmlDocument parsed("<a v=\"" + value + "\"/>");
    require(parsed.doc != nullptr);
    const xmlNodePtr root = xmlDocGetRootElement(parsed.doc);
    require(take_xml_string(xmlGetProp(root, reinterpret_cast<const xmlChar*>("v"))) == expected);
}

// Reads a CDATA form by its own grammar: one or more sections, separated by
// nothing or by line-break references; empty sections only first or last.
std::string read_cdata_form(std::string_view form) {
    constexpr std::string_view open = "<![CDATA[";
    constexpr std::string_view close = "]]>";
    std::string text;
    bool first = true;
    bool ends_with_section = false;
    while (!form.empty()) {
        if (form.starts_with(open)) {
            form.remove_prefix(open.size());
            const auto end = form.find(close);
            require(end != std::string_view::npos);
            text += form.substr(0, end);
            form.remove_prefix(end + close.size());
            require(end > 0 || first || form.empty());
            ends_with_section = true;
        } else if (!first && form.starts_with("&#xA;")) {
            text += '\n';
            form.remove_prefix(5);
            ends_with_section = false;
        } else if (!first && form.starts_with("&#xD;")) {
            text += '\r';
            form.remove_prefix(5);
            ends_with_section = false;
        } else {
            require(false);
        }
        first = false;
    }
    require(ends_with_section);
    return text;
}

void check_cdata(const std::string& text, const std::string& expected) {
    const std::string form = cdata_form(text);
    require(form.find_first_of("\n\r") == std::string::npos);
    require(read_cdata_form(form) == expected);

    const XmlDocument parsed("<a>" + form + "</a>");
    require(parsed.doc != nullptr);
    const xmlNodePtr root = xmlDocGetRootElement(parsed.doc);
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        require(child->type == XML_CDATA_SECTION_NODE || child->type == XML_TEXT_NODE);
    }
    require(take_xml_string(xmlNodeGetContent(root)) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlInitParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The reports decode what they are given before escaping it.
    const std::string text = vell_common::decode_utf8_lossy(input);
    const std::string expected = xml_representable(text);

    check_json(text);
    check_seconds(input);
    check_attribute(input, expected);
    check_cdata(text, expected);
    return 0;
}
