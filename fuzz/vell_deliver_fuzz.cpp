// libFuzzer target for vell's deliver input: the bytes up to the first NUL
// are the recipient, up to the second the sender, the rest the message (a
// command line cannot carry a NUL, so neither id holds one). Runs in process
// against a real home (see vell_fuzz_home.hpp) with agents "a" (session "s")
// and "b" (session "t").
//
// Checked: deliver accepts exactly a non-empty sender for an existing perch
// and refuses anything else with one line "vell deliver: ..."; nothing is
// created outside the perches; an accepted message comes back from the next
// hook-check of the recipient's session exactly once, and an XML reading of
// it (entities and character references resolved) gives the sender and the
// message as sent, decoded as UTF-8 with replacement, without the message's
// final line feed (characters XML 1.0 cannot hold raw read back from their
// character references).

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fuzz/vell_fuzz_home.hpp"
#include "tool/commands.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "vell_deliver_fuzz: %s\n", what);
        std::abort();
    }
}

// The text an XML reader should get back for `raw`: the text decoded as
// UTF-8 with replacement, every character of it (those XML 1.0 cannot hold
// raw come as character references).
std::string expected_text(std::string_view raw) { return vell_common::decode_utf8_lossy(raw); }

// Resolves the references an XML reader resolves in text and in an attribute
// value (which holds no raw tab or line feed: a reader would make them
// spaces), hexadecimal character references as XML 1.1 does (also for the
// characters XML 1.0 cannot hold). nullopt when the escaped form holds markup
// it should not, or a character no XML holds raw.
std::optional<std::string> xml_read(std::string_view escaped, bool attribute) {
    static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"},
        {"&#13;", "\r"}, {"&#10;", "\n"}, {"&#9;", "\t"}};
    std::string out;
    while (!escaped.empty()) {
        const char c = escaped.front();
        if (c == '<' || c == '>' || c == '"' || c == '\r' || (attribute && (c == '\t' || c == '\n')) ||
            (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') ||
            escaped.substr(0, 3) == "\xEF\xBF\xBE" || escaped.substr(0, 3) == "\xEF\xBF\xBF")
            return std::nullopt;
        if (c != '&') {
            out += c;
            escaped.remove_prefix(1);
            continue;
        }
        bool known = false;
        for (const auto& [reference, character] : kReferences) {
            if (escaped.substr(0, reference.size()) == reference) {
                out += character;
                escaped.remove_prefix(reference.size());
                known = true;
                break;
            }
        }
        if (!known && escaped.substr(0, 3) == "&#x") {
            const std::size_t semi = escaped.find(';');
            std::uint32_t code_point = 0;
            if (semi == std::string_view::npos || semi == 3 ||
                std::from_chars(escaped.data() + 3, escaped.data() + semi, code_point, 16).ptr != escaped.data() + semi)
                return std::nullopt;
            vell_common::append_utf8(out, static_cast<char32_t>(code_point));
            escaped.remove_prefix(semi + 1);
            known = true;
        }
        if (!known) return std::nullopt;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vell_fuzz::make_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    const std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
    if (second == std::string_view::npos) return -1;  // not in the target's form: not kept in the corpus
    const std::string recipient(input.substr(0, first));
    const std::string sender(input.substr(first + 1, second - first - 1));
    const std::string message(input.substr(second + 1));

    std::ostringstream err;
    const int code = vell::deliver(recipient, sender, message, err);
    const bool acceptable = (recipient == "a" || recipient == "b") && !sender.empty();
    require(code == (acceptable ? 0 : 1), "deliver accepted a refusable message or refused a good one");
    const std::string said = err.str();
    require(acceptable ? said.empty()
                       : said.rfind("vell deliver: ", 0) == 0 && said.find('\n') == said.size() - 1,
            "deliver's refusal is not one line of its own");
    require(vell_fuzz::home_is_contained(), "an entry appeared outside the perches");

    if (code == 0) {
        std::ostringstream out, check_err;
        require(vell::hook_check(recipient == "a" ? R"({"session_id":"s"})" : R"({"session_id":"t"})", out,
                                 check_err) == 0,
                "hook-check returned non-zero");
        require(check_err.str().empty(), "hook-check warned");
        const auto parsed = nlohmann::json::parse(out.str(), nullptr, false);
        require(parsed.is_object(), "hook-check printed no JSON");
        const std::string context = parsed["hookSpecificOutput"]["additionalContext"].get<std::string>();
        constexpr std::string_view head = "<vell_messages>\n<message from=\"";
        constexpr std::string_view tail = "</message>\n</vell_messages>";
        require(context.size() >= head.size() + tail.size() && context.compare(0, head.size(), head) == 0 &&
                    context.compare(context.size() - tail.size(), tail.size(), tail) == 0,
                "the handed-over context is not one message element");
        const std::string_view inner =
            std::string_view(context).substr(head.size(), context.size() - head.size() - tail.size());
        const std::size_t end_of_from = inner.find("\">");
        require(end_of_from != std::string_view::npos, "the message element has no from attribute");
        const auto from = xml_read(inner.substr(0, end_of_from), true);
        const auto body = xml_read(inner.substr(end_of_from + 2), false);
        require(from.has_value() && *from == expected_text(sender), "the sender does not read back as sent");
        std::string_view sent = message;
        if (!sent.empty() && sent.back() == '\n') sent.remove_suffix(1);
        require(body.has_value() && *body == expected_text(sent), "the message does not read back as sent");

        std::ostringstream again, again_err;
        vell::hook_check(recipient == "a" ? R"({"session_id":"s"})" : R"({"session_id":"t"})", again, again_err);
        require(again.str().empty(), "a message was handed over twice");
    }
    vell_fuzz::reset_perches();
    return 0;
}
