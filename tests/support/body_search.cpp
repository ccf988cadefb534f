#include "tests/support/body_search.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "tests/support/text.hpp"

namespace vell_testing {
namespace {

using nlohmann::json;

constexpr std::string_view kElement = "vell_messages";

// A JSON string value and where it stands in the document (a JSON pointer).
struct StringValue {
    std::string pointer;
    const std::string* text;
};

// A member name as a JSON pointer writes it.
std::string pointer_token(const std::string& key) {
    std::string out;
    for (const char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Every string value of the document, at any depth, in document order
// (without recursion: a document may nest deeply).
std::vector<StringValue> string_values(const json& doc) {
    std::vector<StringValue> out;
    std::vector<std::pair<const json*, std::string>> todo{{&doc, ""}};
    while (!todo.empty()) {
        auto [value, pointer] = std::move(todo.back());
        todo.pop_back();
        if (value->is_string()) {
            out.push_back({pointer, value->get_ptr<const std::string*>()});
        } else if (value->is_object()) {
            std::vector<std::pair<const json*, std::string>> members;
            for (const auto& [key, member] : value->items())
                members.emplace_back(&member, pointer + "/" + pointer_token(key));
            todo.insert(todo.end(), members.rbegin(), members.rend());
        } else if (value->is_array()) {
            for (std::size_t i = value->size(); i-- > 0;) todo.emplace_back(&(*value)[i], pointer + "/" + std::to_string(i));
        }
    }
    return out;
}

// A short piece of tool text for a message: in double quotes with JSON
// escapes, so that no control character reaches the console raw.
std::string json_quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The code point at `at` in well-formed UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < len && at + i < s.size(); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {cp, std::min(len, s.size() - at)};
}

// What a character reference may name: any Unicode scalar value but U+0000
// (no text holds it), control characters, U+FFFE and U+FFFF among them, as
// the agent reads them. Surrogates are no characters at all.
bool is_referable(char32_t c) { return (c >= 0x1 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0x10FFFF); }

bool is_name_start(char32_t c) {
    return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Thrown inside the parser; carries what is wrong and where.
struct NotWellFormed {
    std::string what;
    std::size_t at;
};

// A reader of one `vell_messages` element in a JSON string, of its
// structure as XML writes it: elements, attributes in ' or " quotes, the five
// predefined entities, character references, CDATA sections, comments and
// processing instructions; no DTD, so no other entity. Characters are taken
// as they stand, as the agent reads them: no line-end or attribute-value
// normalisation, and every character but U+0000 raw wherever text goes. It
// collects the element's texts and fails at the first thing that leaves its
// structure unclear: where a body would end, or what a reference means.
class ElementReader {
public:
    ElementReader(std::string_view s, std::vector<std::string>& texts) : s_(s), texts_(texts) {}

    // Reads the element whose start tag begins at `at`; returns the position
    // after its end.
    std::size_t read(std::size_t at) {
        pos_ = at;
        std::vector<std::string> open;  // the names of the elements entered and not yet closed
        std::string run;                // the character data since the last tag
        auto end_run = [&] {
            if (!run.empty()) texts_.push_back(std::move(run));
            run.clear();
        };
        if (!read_start_tag()) return pos_;
        open.push_back(last_name_);
        while (!open.empty()) {
            if (pos_ >= s_.size()) fail("the text ends inside <" + open.back() + ">, which is never closed", pos_);
            if (peek("</")) {
                end_run();
                const std::size_t tag = pos_;
                pos_ += 2;
                const std::string name = read_name("an end tag's name");
                skip_space();
                expect('>', "'>' closing the end tag </" + name);
                if (name != open.back())
                    fail("the end tag </" + name + "> where </" + open.back() + "> belongs", tag);
                open.pop_back();
            } else if (peek("<!--")) {
                skip_past("-->", 4, "a comment that is never closed");
            } else if (peek("<![CDATA[")) {
                read_cdata(run);
            } else if (peek("<?")) {
                skip_past("?>", 2, "a processing instruction that is never closed");
            } else if (peek("<!")) {
                fail("markup that is neither a comment nor a CDATA section (no DTD or declaration belongs in an "
                     "element)",
                     pos_);
            } else if (peek("<")) {
                end_run();
                if (read_start_tag()) open.push_back(last_name_);
            } else if (peek("&")) {
                read_reference(run, false);
            } else {
                read_char_data(run);
            }
        }
        return pos_;
    }

private:
    [[noreturn]] void fail(std::string what, std::size_t at) { throw NotWellFormed{std::move(what), at}; }

    bool peek(std::string_view what) const { return s_.compare(pos_, what.size(), what) == 0; }

    void expect(char c, const std::string& what) {
        if (pos_ >= s_.size() || s_[pos_] != c) fail("no " + what, pos_);
        ++pos_;
    }

    void skip_space() {
        while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    }

    // Past the `close` of a comment or processing instruction whose opening
    // is `open_size` bytes long; what is between is no text of a message.
    void skip_past(std::string_view close, std::size_t open_size, const char* unclosed) {
        const std::size_t end = s_.find(close, pos_ + open_size);
        if (end == std::string_view::npos) fail(unclosed, pos_);
        no_nul(pos_, end);
        pos_ = end + close.size();
    }

    // U+0000 ends a C string and is no text: the one character nothing holds raw.
    void no_nul(std::size_t from, std::size_t to) {
        const std::size_t nul = s_.substr(0, to).find('\0', from);
        if (nul != std::string_view::npos) fail("the character U+0000, which no text can hold", nul);
    }

    std::string read_name(const std::string& what) {
        const std::size_t start = pos_;
        if (pos_ >= s_.size() || !is_name_start(code_point_at(s_, pos_).first))
            fail("no " + what, pos_);
        while (pos_ < s_.size()) {
            const auto [cp, len] = code_point_at(s_, pos_);
            if (!is_name_char(cp)) break;
            pos_ += len;
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    // A start tag at '<'; returns whether the element has content to read
    // (false for an empty-element tag, "<a/>"). Every attribute value is a
    // text of its own.
    bool read_start_tag() {
        ++pos_;
        last_name_ = read_name("element name after '<' (a '<' in text must be written &lt;)");
        for (;;) {
            skip_space();
            if (peek("/>")) {
                pos_ += 2;
                return false;
            }
            if (peek(">")) {
                ++pos_;
                return true;
            }
            if (pos_ >= s_.size()) fail("the text ends inside the start tag <" + last_name_, pos_);
            std::string name = read_name("attribute name, '>' or \"/>\" in <" + last_name_ + ">");
            skip_space();
            expect('=', "'=' after the attribute name " + name);
            skip_space();
            texts_.push_back(read_attribute_value(name));
        }
    }

    // The value in quotes, as it stands but for its references.
    std::string read_attribute_value(const std::string& name) {
        if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\''))
            fail("no quote opening the value of the attribute " + name, pos_);
        const char quote = s_[pos_++];
        std::string value;
        for (;;) {
            const std::size_t stop = s_.find_first_of(std::string_view(quote == '"' ? "\"<&" : "'<&", 3), pos_);
            if (stop == std::string_view::npos) fail("the text ends inside the value of the attribute " + name, pos_);
            no_nul(pos_, stop);
            value.append(s_.substr(pos_, stop - pos_));
            pos_ = stop;
            if (s_[pos_] == quote) {
                ++pos_;
                return value;
            }
            if (s_[pos_] == '<') fail("a raw '<' in the value of the attribute " + name + " (write &lt;)", pos_);
            read_reference(value, true);
        }
    }

    // An entity or character reference at '&', decoded into `out`.
    void read_reference(std::string& out, bool in_attribute) {
        const std::size_t start = pos_++;
        const std::string_view where = in_attribute ? "an attribute value" : "text";
        if (peek("#")) {
            ++pos_;
            const bool hex = peek("x");
            if (hex) ++pos_;
            const std::size_t digits = pos_;
            std::uint32_t cp = 0;
            bool too_large = false;
            while (pos_ < s_.size()) {
                const char c = s_[pos_];
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) break;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                if (cp > 0x10FFFF) {  // any number of digits, but no larger number
                    too_large = true;
                    cp = 0x110000;
                }
                ++pos_;
            }
            if (pos_ == digits || pos_ >= s_.size() || s_[pos_] != ';')
                fail("a character reference in " + std::string(where) + " that is not '&#' digits ';' or '&#x' "
                     "hex digits ';'",
                     start);
            ++pos_;
            const std::string ref(s_.substr(start, pos_ - start));
            if (too_large) fail("the character reference " + ref + ", beyond U+10FFFF", start);
            if (!is_referable(cp)) {
                char hexcp[16];
                std::snprintf(hexcp, sizeof hexcp, "U+%04X", static_cast<unsigned>(cp));
                fail("the character reference " + ref + " to " + hexcp + ", which is no character a text can hold" +
                         (cp >= 0xD800 && cp <= 0xDFFF ? " (a surrogate)" : ""),
                     start);
            }
            vell_common::append_utf8(out, static_cast<char32_t>(cp));
            return;
        }
        if (pos_ >= s_.size() || !is_name_start(code_point_at(s_, pos_).first))
            fail("a bare '&' in " + std::string(where) + " (write &amp;)", start);
        const std::string name = read_name("entity name");
        if (!peek(";")) fail("the entity reference &" + name + " without its ';'", start);
        ++pos_;
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entity, c] : kEntities) {
            if (name == entity) {
                out += c;
                return;
            }
        }
        fail("a reference to the entity &" + name + ";, which is not declared (only &lt; &gt; &amp; &quot; &apos; "
             "are)",
             start);
    }

    // Character data up to the next markup, as it stands. "]]>" in it is
    // what is left of a CDATA section that a body's own "]]>" ended early.
    void read_char_data(std::string& run) {
        std::size_t stop = s_.find_first_of("<&", pos_);
        if (stop == std::string_view::npos) stop = s_.size();
        const std::size_t close = s_.substr(0, stop).find("]]>", pos_);
        if (close != std::string_view::npos)
            fail("\"]]>\" in text, which only ends a CDATA section (write ]]&gt;)", close);
        no_nul(pos_, stop);
        run.append(s_.substr(pos_, stop - pos_));
        pos_ = stop;
    }

    void read_cdata(std::string& run) {
        const std::size_t start = pos_;
        const std::size_t close = s_.find("]]>", pos_ + 9);
        if (close == std::string_view::npos) fail("a CDATA section that is never closed", start);
        no_nul(pos_ + 9, close);
        run.append(s_.substr(pos_ + 9, close - pos_ - 9));
        pos_ = close + 3;
    }

    std::string_view s_;
    std::vector<std::string>& texts_;
    std::size_t pos_ = 0;
    std::string last_name_;
};

// Where `at` stands in `s`, as a reader counts it: "line L, column C"
// (lines end at a line feed; columns count characters, from 1).
std::string line_and_column(std::string_view s, std::size_t at) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < s.size(); ++i) {
        if (s[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Whether a `vell_messages` start tag begins at `at` (not a longer name that
// only begins with it, such as vell_messages_old).
bool element_starts_at(std::string_view s, std::size_t at) {
    if (s.compare(at + 1, kElement.size(), kElement) != 0) return false;
    const std::size_t after = at + 1 + kElement.size();
    return after < s.size() && (is_space(s[after]) || s[after] == '>' || s[after] == '/');
}

// Reads each `vell_messages` element of a string in turn, as the agent meets
// it in the text around it: a comment, CDATA section or processing
// instruction there hides what it holds (one never closed hides nothing),
// and reading goes on after each element's end, so nothing is read twice.
// Returns whether there was one.
bool read_elements(std::string_view s, std::vector<std::string>& texts) {
    bool found = false;
    for (std::size_t at = s.find('<'); at != std::string_view::npos; at = s.find('<', at)) {
        std::size_t past = std::string_view::npos;
        if (s.compare(at, 4, "<!--") == 0) {
            if (const std::size_t end = s.find("-->", at + 4); end != std::string_view::npos) past = end + 3;
        } else if (s.compare(at, 9, "<![CDATA[") == 0) {
            if (const std::size_t end = s.find("]]>", at + 9); end != std::string_view::npos) past = end + 3;
        } else if (s.compare(at, 2, "<?") == 0) {
            if (const std::size_t end = s.find("?>", at + 2); end != std::string_view::npos) past = end + 2;
        } else if (element_starts_at(s, at)) {
            found = true;
            past = ElementReader(s, texts).read(at);
        }
        at = past == std::string_view::npos ? at + 1 : past;
    }
    return found;
}

// The offset of the first byte of `bytes` that is no part of a UTF-8
// character, or npos.
std::size_t first_invalid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = vell_common::utf8_sequence_length(bytes.substr(at));
        if (length < 0) return at;
        at += static_cast<std::size_t>(length);
    }
    return std::string_view::npos;
}

// How many times `part` occurs in `text`, occurrences not overlapping.
std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    if (part.empty()) return 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Where a leak is looked for: what a host or an agent could read of the
// output, however malformed it is.
std::vector<std::string> leak_readings(std::string_view output) {
    std::vector<std::string> readings;
    auto add_strings = [&](std::string_view text) {
        json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded()) return false;
        for (const StringValue& value : string_values(doc)) readings.push_back(*value.text);
        return true;
    };
    if (!add_strings(output)) {
        readings.emplace_back(output);
        for (std::size_t start = 0; start < output.size();) {
            std::size_t end = output.find('\n', start);
            if (end == std::string_view::npos) end = output.size();
            add_strings(output.substr(start, end - start));
            start = end + 1;
        }
    }
    // Read with XML decoded, so that the bodies the output rightly holds are
    // masked however the tool escaped them.
    for (std::string& reading : readings) reading = decode_xml_text(reading);
    return readings;
}

// The pieces of `text` outside every occurrence of a text of `masks`.
std::vector<std::string_view> unmasked(std::string_view text, const std::vector<std::string>& masks) {
    std::vector<bool> covered(text.size(), false);
    for (const std::string& mask : masks) {
        if (mask.empty()) continue;
        for (std::size_t at = text.find(mask); at != std::string_view::npos; at = text.find(mask, at + 1))
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                      covered.begin() + static_cast<std::ptrdiff_t>(at + mask.size()), true);
    }
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && covered[i]) ++i;
        const std::size_t start = i;
        while (i < text.size() && !covered[i]) ++i;
        if (i > start) pieces.push_back(text.substr(start, i - start));
    }
    return pieces;
}

// The parts of `body` a leak is looked for by: the whole, and runs of `length` characters
// starting every half length, and the one that ends the body, so that any
// leaked run of 1.5 lengths, and any leaked half at either end, holds one.
std::vector<std::string_view> body_parts(std::string_view body) {
    std::vector<std::size_t> starts;  // the byte offset of each character, and the end
    for (std::size_t i = 0; i < body.size(); ++i)
        if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) starts.push_back(i);
    const std::size_t n = starts.size();
    starts.push_back(body.size());
    std::vector<std::string_view> parts{body};  // the whole first, to say so
    if (n <= 8) return parts;
    const std::size_t length = std::clamp<std::size_t>(n / 2, 8, 32);
    const std::size_t step = length / 2;
    auto add = [&](std::size_t first) { parts.push_back(body.substr(starts[first], starts[first + length] - starts[first])); };
    std::size_t first = 0;
    for (; first + length <= n; first += step) add(first);
    if (first - step + length < n) add(n - length);
    return parts;
}

}  // namespace

OutputReading read_output(std::string_view output) {
    OutputReading reading;
    if (const std::size_t bad = first_invalid_utf8(output); bad != std::string_view::npos) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(output[bad]));
        reading.problem = std::string("the output is not UTF-8, so an agent host can read none of it: the byte ") +
                          byte + " at offset " + std::to_string(bad) + " is no part of a character";
        return reading;
    }
    if (trim_unicode_whitespace(output).empty()) {
        reading.empty = true;
        return reading;
    }
    json doc;
    try {
        doc = json::parse(output);
    } catch (const json::exception& e) {
        std::string what = e.what();
        if (const std::size_t bracket = what.find("] "); what.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos)
            what.erase(0, bracket + 2);
        reading.problem = "the output is not one JSON document, so an agent host can read none of it: " + what;
        return reading;
    }
    bool found = false;
    for (const StringValue& value : string_values(doc)) {
        const std::string& text = *value.text;
        if (text.find(kElement) == std::string::npos) continue;
        try {
            found = read_elements(text, reading.texts) || found;
        } catch (const NotWellFormed& bad) {
            std::string near(text.substr(bad.at, 24));
            while (!near.empty() && !vell_common::is_valid_utf8(near)) near.pop_back();  // not a cut character
            reading.problem = "the vell_messages element in the JSON string at \"" + value.pointer +
                              "\" is not well formed: " + bad.what + ", at " + line_and_column(text, bad.at) +
                              " of the string, before " + json_quoted(near);
            reading.texts.clear();
            return reading;
        }
    }
    if (!found) reading.problem = "no string of the output's JSON holds a vell_messages element";
    return reading;
}

std::vector<std::string> output_readings(std::string_view output) { return read_output(output).texts; }

std::size_t count_body(std::string_view output, std::string_view body) {
    if (body.empty()) return 0;
    std::size_t count = 0;
    for (const std::string& text : read_output(output).texts) count += occurrences(text, body);
    return count;
}

std::optional<std::string> shown_part(std::string_view output, std::string_view body,
                                      const std::vector<std::string>& may_hold) {
    if (body.empty()) return std::nullopt;
    const std::vector<std::string> readings = leak_readings(output);
    std::vector<std::string_view> pieces;
    for (const std::string& reading : readings) {
        const auto outside = unmasked(reading, may_hold);
        pieces.insert(pieces.end(), outside.begin(), outside.end());
    }
    for (const std::string_view part : body_parts(body)) {
        for (const std::string_view piece : pieces)
            if (piece.find(part) != std::string_view::npos) return std::string(part);
    }
    return std::nullopt;
}

namespace {

// Prints why an output hands nothing over into the case's output, once: the
// same output is often asked for several bodies.
void say_once(const std::string& problem) {
    thread_local std::weak_ptr<runner::CaptureBuffer> last_case;
    thread_local std::string last_said;
    const runner::CaptureHandle this_case = runner::output_capture();
    if (problem.empty() || (problem == last_said && last_case.lock() == this_case)) return;
    last_case = this_case;
    last_said = problem;
    runner::print("[body finder] " + problem + "\n");
}

}  // namespace

bool hands_over(std::string_view output, std::string_view body) {
    const OutputReading reading = read_output(output);
    std::size_t count = 0;
    for (const std::string& text : reading.texts) count += occurrences(text, body);
    if (count > 0 || body.empty()) return count > 0;
    say_once(reading.problem);
    return false;
}

bool strings_hold(std::string_view output, std::string_view body) {
    if (body.empty()) return false;
    const OutputReading reading = read_output(output);
    if (reading.empty) return false;
    // Only what keeps a host from reading the JSON stands in the way here:
    // the element's own shape is the next check's concern.
    if (reading.problem.rfind("the output is not ", 0) == 0) {
        say_once(reading.problem);
        return false;
    }
    const json doc = json::parse(output);
    for (const StringValue& value : string_values(doc)) {
        if (value.text->find(body) != std::string::npos || decode_xml_text(*value.text).find(body) != std::string::npos)
            return true;
    }
    return false;
}

bool leaks(std::string_view output, std::string_view body, const std::vector<std::string>& may_hold) {
    const auto part = shown_part(output, body, may_hold);
    if (part) {
        const bool whole = *part == body;
        runner::print("[body finder] the output shows " +
                      (whole ? "the body " + json_quoted(body) : json_quoted(*part) + ", part of the body " + json_quoted(body)) +
                      "\n");
    }
    return part.has_value();
}

std::string decode_xml_text(std::string_view text) {
    constexpr std::string_view kCdataOpen = "<![CDATA[";
    constexpr std::string_view kCdataClose = "]]>";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kCdataOpen.size(), kCdataOpen) == 0) {
            const std::size_t start = i + kCdataOpen.size();
            const std::size_t close = text.find(kCdataClose, start);
            if (close == std::string_view::npos) {  // not a section after all: keep the rest as it is
                out.append(text.substr(i));
                break;
            }
            out.append(text.substr(start, close - start));
            i = close + kCdataClose.size();
            continue;
        }
        if (text[i] == '&') {
            // A reference's name or digits run to its ';' (scanned only as far
            // as they go, so text full of bare '&' stays linear).
            std::size_t semi = i + 1;
            while (semi < text.size() && (std::isalnum(static_cast<unsigned char>(text[semi])) || text[semi] == '#'))
                ++semi;
            if (semi >= text.size() || text[semi] != ';') semi = std::string_view::npos;
            const std::string_view name =
                semi == std::string_view::npos ? std::string_view() : text.substr(i + 1, semi - i - 1);
            static constexpr std::pair<std::string_view, char> kEntities[] = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                             [&](const auto& e) { return e.first == name; });
            if (entity != std::end(kEntities)) {
                out += entity->second;
                i = semi + 1;
                continue;
            }
            if (name.size() >= 2 && name[0] == '#') {
                const bool hex = name[1] == 'x';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                std::uint32_t cp = 0;
                bool ok = !digits.empty();
                for (const char c : digits) {
                    const int d = c >= '0' && c <= '9'             ? c - '0'
                                  : hex && c >= 'a' && c <= 'f'    ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F'    ? c - 'A' + 10
                                                                   : -1;
                    if (d < 0) ok = false;
                    if (!ok) break;
                    cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
                }
                if (ok && cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                    vell_common::append_utf8(out, static_cast<char32_t>(cp));
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace vell_testing
