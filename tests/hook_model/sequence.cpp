#include "tests/hook_model/sequence.hpp"

#include <charconv>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace hook_model {
namespace {

const char* kind_word(Step::Kind kind) {
    switch (kind) {
        case Step::Kind::perch: return "perch";
        case Step::Kind::seed: return "seed";
        case Step::Kind::deliver: return "deliver";
        case Step::Kind::inbox: return "inbox";
        case Step::Kind::check: return "check";
        case Step::Kind::idle: return "idle";
        case Step::Kind::group: return "group";
    }
    return "?";
}

std::string created_text(const CreatedAt& created) {
    if (created.base == CreatedAt::Base::absolute) return std::to_string(created.offset);
    std::string out = created.base == CreatedAt::Base::now_seconds ? "now_s" : "now_ms";
    if (created.offset > 0) out += "+" + std::to_string(created.offset);
    if (created.offset < 0) out += std::to_string(created.offset);
    return out;
}

// The words of one line: bare words, key=value pairs, brackets.
struct Token {
    enum class Type { word, open, close } type = Type::word;
    std::string key;    // for key=value
    std::string value;  // the word, or the value (strings decoded)
};

[[noreturn]] void bad(std::size_t line, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

std::vector<Token> tokenize(std::string_view text, std::size_t line) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    const auto space = [&] { return text[i] == ' ' || text[i] == '\t' || text[i] == '\r'; };
    while (i < text.size()) {
        if (space()) {
            ++i;
            continue;
        }
        if (text[i] == '[' || text[i] == ']') {
            tokens.push_back({text[i] == '[' ? Token::Type::open : Token::Type::close, {}, {}});
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && !space() && text[i] != '=' && text[i] != '[' && text[i] != ']') ++i;
        Token token;
        if (i < text.size() && text[i] == '=') {
            token.key = std::string(text.substr(start, i - start));
            ++i;
            if (i < text.size() && text[i] == '"') {
                const std::size_t open = i++;
                while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
                if (i >= text.size()) bad(line, "the string of " + token.key + " has no closing quote");
                ++i;
                const nlohmann::json value = nlohmann::json::parse(text.substr(open, i - open), nullptr, false);
                if (!value.is_string()) bad(line, "the string of " + token.key + " is not a JSON string literal");
                token.value = value.get<std::string>();
            } else {
                start = i;
                while (i < text.size() && !space() && text[i] != ']') ++i;
                token.value = std::string(text.substr(start, i - start));
            }
        } else {
            token.value = std::string(text.substr(start, i - start));
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::int64_t parse_number(std::string_view text, std::size_t line, const std::string& what) {
    std::int64_t value = 0;
    const char* first = text.data();
    if (!text.empty() && text[0] == '+') ++first;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        bad(line, what + " is not a whole number: " + std::string(text));
    return value;
}

CreatedAt parse_created(std::string_view text, std::size_t line) {
    CreatedAt created;
    for (const auto& [word, base] : {std::pair{std::string_view("now_ms"), CreatedAt::Base::now_milliseconds},
                                     std::pair{std::string_view("now_s"), CreatedAt::Base::now_seconds}}) {
        if (text.substr(0, word.size()) == word) {
            created.base = base;
            const std::string_view rest = text.substr(word.size());
            created.offset = rest.empty() ? 0 : parse_number(rest, line, "the offset of created");
            return created;
        }
    }
    created.offset = parse_number(text, line, "created");
    return created;
}

// One step from tokens [at, end); groups recurse over their bracketed steps.
Step parse_step(const std::vector<Token>& tokens, std::size_t& at, std::size_t end, std::size_t line, bool inner) {
    if (at >= end || tokens[at].type != Token::Type::word || !tokens[at].key.empty()) bad(line, "expected a command");
    static const std::map<std::string, Step::Kind> kinds = {
        {"perch", Step::Kind::perch}, {"seed", Step::Kind::seed}, {"deliver", Step::Kind::deliver},
        {"inbox", Step::Kind::inbox}, {"check", Step::Kind::check}, {"idle", Step::Kind::idle},
        {"group", Step::Kind::group}};
    const auto kind = kinds.find(tokens[at].value);
    if (kind == kinds.end()) bad(line, "unknown command " + tokens[at].value);
    Step step;
    step.kind = kind->second;
    ++at;
    if (step.kind == Step::Kind::group) {
        if (inner) bad(line, "a group cannot hold a group");
        while (at < end && tokens[at].type == Token::Type::open) {
            std::size_t close = at + 1;
            while (close < end && tokens[close].type != Token::Type::close) ++close;
            if (close >= end) bad(line, "a [ without its ]");
            std::size_t inside = at + 1;
            Step member = parse_step(tokens, inside, close, line, true);
            if (inside != close) bad(line, "more than one command inside [ ]");
            if (member.kind != Step::Kind::deliver && member.kind != Step::Kind::check)
                bad(line, "a group holds deliver and check only");
            step.group.push_back(std::move(member));
            at = close + 1;
        }
        if (step.group.empty()) bad(line, "an empty group");
        return step;
    }
    // Which keys each command takes, and which it must have.
    std::map<std::string, bool> seen;
    const auto want = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys) seen[k] = false;
    };
    switch (step.kind) {
        case Step::Kind::perch: want({"agent", "session"}); break;
        case Step::Kind::seed: want({"agent", "from", "body", "created", "ttl"}); break;
        case Step::Kind::deliver: want({"to", "from", "body"}); break;
        case Step::Kind::inbox: want({"agent", "from", "body"}); break;
        case Step::Kind::check:
        case Step::Kind::idle: want({"session"}); break;
        case Step::Kind::group: break;
    }
    while (at < end && tokens[at].type == Token::Type::word && !tokens[at].key.empty()) {
        const Token& t = tokens[at++];
        const bool optional_marker = step.kind == Step::Kind::seed && t.key == "marker";
        auto it = seen.find(t.key);
        if (it == seen.end() && !optional_marker) bad(line, std::string(kind_word(step.kind)) + " takes no " + t.key);
        if (it != seen.end()) {
            if (it->second) bad(line, t.key + " given twice");
            it->second = true;
        }
        if (t.key == "agent" || t.key == "to") step.agent = t.value;
        else if (t.key == "session") step.session = t.value;
        else if (t.key == "from") step.sender = t.value;
        else if (t.key == "body") step.body = t.value;
        else if (t.key == "created") step.created = parse_created(t.value, line);
        else if (t.key == "ttl") step.ttl = parse_number(t.value, line, "ttl");
        else if (t.value == "yes" || t.value == "no") step.marker = t.value == "yes";
        else bad(line, "marker is yes or no");
    }
    for (const auto& [key, given] : seen)
        if (!given) bad(line, std::string(kind_word(step.kind)) + " needs " + key);
    return step;
}

}  // namespace

std::string quote_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string step_text(const Step& step) {
    std::string out = kind_word(step.kind);
    switch (step.kind) {
        case Step::Kind::perch: out += " agent=" + quote_text(step.agent) + " session=" + quote_text(step.session); break;
        case Step::Kind::seed:
            out += " agent=" + quote_text(step.agent) + " from=" + quote_text(step.sender) + " body=" + quote_text(step.body) +
                   " created=" + created_text(step.created) + " ttl=" + std::to_string(step.ttl);
            if (step.marker) out += " marker=yes";
            break;
        case Step::Kind::deliver:
            out += " to=" + quote_text(step.agent) + " from=" + quote_text(step.sender) + " body=" + quote_text(step.body);
            break;
        case Step::Kind::inbox:
            out += " agent=" + quote_text(step.agent) + " from=" + quote_text(step.sender) + " body=" + quote_text(step.body);
            break;
        case Step::Kind::check:
        case Step::Kind::idle: out += " session=" + quote_text(step.session); break;
        case Step::Kind::group:
            for (const Step& member : step.group) out += " [" + step_text(member) + "]";
            break;
    }
    return out;
}

std::string sequence_text(const Sequence& sequence) {
    std::string out;
    for (const Step& step : sequence) out += step_text(step) + "\n";
    return out;
}

std::string numbered_text(const Sequence& sequence) {
    std::string out;
    for (std::size_t i = 0; i < sequence.size(); ++i)
        out += "  " + std::to_string(i + 1) + ". " + step_text(sequence[i]) + "\n";
    return out;
}

Sequence parse_sequence(std::string_view text) {
    Sequence sequence;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        const std::vector<Token> tokens = tokenize(line, line_number);
        std::size_t at = 0;
        sequence.push_back(parse_step(tokens, at, tokens.size(), line_number, false));
        if (at != tokens.size()) bad(line_number, "unexpected text after the command");
    }
    return sequence;
}

std::size_t run_count(const Sequence& sequence) {
    std::size_t runs = 0;
    for (const Step& step : sequence) {
        if (step.kind == Step::Kind::group) runs += step.group.size() + 1;
        else if (step.kind == Step::Kind::deliver || step.kind == Step::Kind::check || step.kind == Step::Kind::idle)
            ++runs;
    }
    return runs;
}

}  // namespace hook_model
