/*
 * Turns the text form of a sequence, one command to a line, into Steps and back. parse_sequence
 * cuts the text into lines, tokenize cuts a line into tokens, and parse_step looks up the command
 * and lets it read its own fields through a LineReader. A bracketed member goes back through
 * parse_step, and one position in the token list is moved along by them all, so the outer caller
 * can tell whether anything was left over. Errors are thrown as runtime_error with the line
 * number. Writing goes through the command's text, with quote_text and created_text giving forms
 * the parser reads.
 */
#include "tests/hook_model/sequence.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/hook_model/command.hpp"

namespace hook_model {

// The words of one line: bare words, key=value pairs, brackets.
struct Token {
    // Bare words and key=value pairs are both of type word; an empty key is what tells a bare word
    // from a pair.
    enum class Type { word, open, close } type = Type::word;
    std::string key;    // for key=value
    std::string value;  // the word, or the value (strings decoded)
};

namespace {

// Being noreturn, it lets callers go on without a return: parse_step uses command right after its
// null test.
[[noreturn]] void bad(std::size_t line, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// For example, body="a b" [ gives two tokens: a pair with key body and the decoded value a b, then
// an open. The lambda space() reads text[i] unchecked, so i must be tested against the size before
// it is called.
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
                // open stays on the opening quote, so the piece parsed below includes both quotes
                // and is a whole JSON literal.
                const std::size_t open = i++;
                while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
                // A backslash skips two characters, so an escaped quote does not end the string. A
                // backslash at the very end takes i one past the size, hence >= and not ==.
                if (i >= text.size()) bad(line, "the string of " + token.key + " has no closing quote");
                ++i;
                // With exceptions off, bad JSON comes back as a discarded value, which is not a
                // string, so the error is raised by bad with its line number.
                const nlohmann::json value = nlohmann::json::parse(text.substr(open, i - open), nullptr, false);
                if (!value.is_string()) bad(line, "the string of " + token.key + " is not a JSON string literal");
                token.value = value.get<std::string>();
            } else {
                // An unquoted value ends at a space or a ], so it may hold = itself: a=b=c is key
                // a with value b=c. Nothing after the = gives an empty value.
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

// The whole text must be one number that fits in 64 bits: "5s", an empty text, a lone "+" and an
// overflow all end in bad. from_chars takes a minus sign but no plus, so a leading plus, as in
// now_s+5, is stepped over first.
std::int64_t parse_number(std::string_view text, std::size_t line, const std::string& what) {
    std::int64_t value = 0;
    const char* first = text.data();
    if (!text.empty() && text[0] == '+') ++first;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        bad(line, what + " is not a whole number: " + std::string(text));
    return value;
}

// "now_s-5" gives seconds with offset -5, "now_ms" gives milliseconds with offset 0, and a plain
// number keeps the base that CreatedAt starts with. Neither word is a prefix of the other, so the
// order they are tried in does not matter.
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

// One step from tokens [at, end); a group reads its bracketed steps.
Step parse_step(const std::vector<Token>& tokens, std::size_t& at, std::size_t end, std::size_t line, bool inner) {
    if (at >= end || tokens[at].type != Token::Type::word || !tokens[at].key.empty()) bad(line, "expected a command");
    const Command* command = find_command(tokens[at].value);
    if (command == nullptr) bad(line, "unknown command " + tokens[at].value);
    Step step;
    step.command = command;
    ++at;
    // The reader moves the caller's at. Tokens the command did not take are not an error here;
    // parse_sequence and bracketed compare at with the end they expect.
    LineReader reader(tokens, at, end, line, inner);
    command->read(step, reader);
    return step;
}

}  // namespace

// Writes what parse_created reads. A negative offset brings its own sign, so only a positive one
// needs the plus: now_s+5, now_s-5, and plain now_s for 0.
std::string created_text(const CreatedAt& created) {
    if (created.base == CreatedAt::Base::absolute) return std::to_string(created.offset);
    std::string out = created.base == CreatedAt::Base::now_seconds ? "now_s" : "now_ms";
    if (created.offset > 0) out += "+" + std::to_string(created.offset);
    if (created.offset < 0) out += std::to_string(created.offset);
    return out;
}

void LineReader::bad(const std::string& what) const { hook_model::bad(line_, what); }

bool LineReader::opens() const { return at_ < end_ && tokens_[at_].type == Token::Type::open; }

// When the next token is not this key, neither the position nor the value is touched, so a command
// can go on to try another key.
bool LineReader::value(const char* key, std::string& value) {
    if (at_ >= end_ || tokens_[at_].type != Token::Type::word || tokens_[at_].key != key) return false;
    value = tokens_[at_].value;
    ++at_;
    return true;
}

// Call it with the position on the [, which opens() tells. The member ends at the first ], so
// brackets do not nest. With [ at 4 and ] at 7, the member is read from 5, must stop at exactly 7,
// and the position becomes 8.
Step LineReader::bracketed() {
    std::size_t close = at_ + 1;
    while (close < end_ && tokens_[close].type != Token::Type::close) ++close;
    if (close >= end_) bad("a [ without its ]");
    std::size_t inside = at_ + 1;
    Step member = parse_step(tokens_, inside, close, line_, true);
    if (inside != close) bad("more than one command inside [ ]");
    at_ = close + 1;
    return member;
}

void LineReader::fields(const Command& command, Step& step) {
    // Which keys the command takes, and which it must have: every one but
    // its flags.
    const std::vector<Field> fields = command.fields();
    // Holds the required keys, each false until given. Flags are left out, so neither the "given
    // twice" nor the "needs" test applies to them, and a later flag overwrites an earlier one.
    std::map<std::string, bool> seen;
    for (const Field& f : fields)
        if (f.role != Field::Role::flag) seen[f.key] = false;
    const std::string name(command.name());
    // Stops at a bracket, a bare word or the end, leaving that token for the command or the caller
    // to deal with.
    while (at_ < end_ && tokens_[at_].type == Token::Type::word && !tokens_[at_].key.empty()) {
        const Token& t = tokens_[at_++];
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return t.key == f.key; });
        if (field == fields.end()) bad(name + " takes no " + t.key);
        auto it = seen.find(t.key);
        if (it != seen.end()) {
            if (it->second) bad(t.key + " given twice");
            it->second = true;
        }
        switch (field->role) {
            case Field::Role::agent: step.agent = t.value; break;
            case Field::Role::session: step.session = t.value; break;
            case Field::Role::sender: step.sender = t.value; break;
            case Field::Role::body: step.body = t.value; break;
            case Field::Role::created: step.created = parse_created(t.value, line_); break;
            case Field::Role::ttl: step.ttl = parse_number(t.value, line_, t.key); break;
            case Field::Role::flag:
                if (t.value != "yes" && t.value != "no") bad(t.key + " is yes or no");
                step.marker = t.value == "yes";
                break;
            case Field::Role::word: step.word = t.value; break;
        }
    }
    // The map is sorted, so with several keys missing the first by name is the one reported.
    for (const auto& [key, given] : seen)
        if (!given) bad(name + " needs " + key);
}

// Line breaks come out escaped, which keeps the string on one line as the line-based format needs.
// Invalid UTF-8 is replaced rather than thrown on, so such bytes do not read back the same; other
// non-ASCII text is left unescaped.
std::string quote_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string step_text(const Step& step) { return step.command->text(step); }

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
        // For a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
        // Counted before blank and # lines are skipped, so the numbers in errors match the text as
        // written. A # further along a line starts no comment.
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
    // The runs a step makes, counting a group's quiet check once.
    std::size_t runs = 0;
    // One fresh model serves every step and is never moved on, so the count comes from the steps
    // alone, not from what earlier ones did. A group with three runs together counts as four.
    const Model model;
    for (const Step& step : sequence) {
        const std::size_t together = step.command->runs(model, step).together.size();
        runs += together + (step.group.empty() ? 0 : 1);
    }
    return runs;
}

}  // namespace hook_model
