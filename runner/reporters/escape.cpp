#include "runner/reporters/escape.hpp"

#include <charconv>
#include <chrono>
#include <system_error>

#include "common/utf8.hpp"

namespace runner::reporters {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kNonCharFFFE = "\xEF\xBF\xBE";
constexpr std::string_view kNonCharFFFF = "\xEF\xBF\xBF";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    std::size_t at = 0;
    while ((at = text.find(from, start)) != std::string::npos) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

}  // namespace

std::string json_escape(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string json_seconds(Duration d) {
    // The fixed format of to_chars without a precision is the shortest
    // fixed-notation text that reads back to the same double.
    char buf[400];
    const double seconds = std::chrono::duration<double>(d).count();
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";  // cannot happen: the buffer holds any double in fixed form
    return std::string(buf, end);
}

std::string replace_xml_forbidden(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            out += kReplacement;
        } else if (const auto three = text.substr(i, 3); three == kNonCharFFFE || three == kNonCharFFFF) {
            out += kReplacement;
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string xml_attribute(std::string_view text) {
    std::string out;
    const std::string allowed = replace_xml_forbidden(vell_common::decode_utf8_lossy(text));
    out.reserve(allowed.size());
    for (char c : allowed) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "&#xA;"; break;
            // A reader turns a raw tab or carriage return in an attribute
            // into a space; as references they survive.
            case '\t': out += "&#x9;"; break;
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string cdata_form(std::string_view text) {
    std::string body = replace_xml_forbidden(text);
    replace_all(body, "]]>", "]]]]><![CDATA[>");
    replace_all(body, "<?", "<]]><![CDATA[?");
    // Each run of line feeds and carriage returns goes between two sections
    // as references: a reader turns a raw carriage return into a line feed,
    // even inside CDATA. One run makes one break, so no empty section is
    // written between two of its characters; text that merely looks like an
    // empty section is left alone.
    std::string out = "<![CDATA[";
    out.reserve(body.size() + 24);
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '\n' && body[i] != '\r') {
            out += body[i++];
            continue;
        }
        out += "]]>";
        while (i < body.size() && (body[i] == '\n' || body[i] == '\r')) out += body[i++] == '\n' ? "&#xA;" : "&#xD;";
        out += "<![CDATA[";
    }
    out += "]]>";
    return out;
}

}  // namespace runner::reporters
