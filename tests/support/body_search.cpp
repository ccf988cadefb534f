#include "tests/support/body_search.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace hook_contract {
namespace {

void collect_strings(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_structured()) {
        for (const auto& item : value) collect_strings(item, out);
    }
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// The code point of a character reference's digits ("#38", "#x26"), when it
// names a character XML can hold.
std::optional<std::uint32_t> reference_code_point(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

}  // namespace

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
            const std::size_t semi = text.find(';', i + 1);
            if (semi != std::string_view::npos && semi - i <= 10) {
                const std::string_view name = text.substr(i + 1, semi - i - 1);
                const char* entity = name == "lt"     ? "<"
                                     : name == "gt"   ? ">"
                                     : name == "amp"  ? "&"
                                     : name == "quot" ? "\""
                                     : name == "apos" ? "'"
                                                      : nullptr;
                if (entity != nullptr) {
                    out += entity;
                    i = semi + 1;
                    continue;
                }
                if (const auto cp = reference_code_point(name)) {
                    vell_common::append_utf8(out, static_cast<char32_t>(*cp));
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

std::vector<std::string> output_readings(std::string_view output) {
    std::vector<std::string> readings{std::string(output)};
    if (auto doc = parse_json(output)) {
        collect_strings(*doc, readings);
    } else {
        // Not one document: perhaps one per line.
        for (std::size_t start = 0; start < output.size();) {
            std::size_t end = output.find('\n', start);
            if (end == std::string_view::npos) end = output.size();
            if (auto line = parse_json(output.substr(start, end - start))) collect_strings(*line, readings);
            start = end + 1;
        }
    }
    const std::size_t plain = readings.size();
    for (std::size_t i = 0; i < plain; ++i) readings.push_back(decode_xml_text(readings[i]));
    return readings;
}

std::size_t count_body(std::string_view output, std::string_view body) {
    if (body.empty()) return 0;
    std::size_t most = 0;
    for (const std::string& reading : output_readings(output)) {
        std::size_t count = 0;
        for (std::size_t at = reading.find(body); at != std::string::npos; at = reading.find(body, at + body.size()))
            ++count;
        most = std::max(most, count);
    }
    return most;
}

}  // namespace hook_contract
