/*
 * Turns a parameterised terminfo string into the bytes to send. Expander walks the text, copies
 * literal stretches, and has read_token decode each % escape before execute runs it against a
 * stack of numbers and strings. Conditionals are jumps: execute returns the offset to go on from,
 * and skip finds it by decoding the branch not taken with the same read_token. Uppercase variables
 * live in the caller's StaticVariables and outlast a call, while the stack, lowercase variables
 * and parameters belong to one run. Delay markers are removed last, from the expanded text.
 */
#include "runner/terminal/expand.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace runner::terminal {
namespace {

// Matches the digits read_token accepts after %p, so the index it stores, 0 to 8, stays inside
// parameters_.
constexpr std::size_t kMaxParameters = 9;
// Field widths and precisions above this are refused rather than honoured, so
// that a hostile description cannot make one escape produce megabytes.
constexpr int kMaxFieldSize = 4096;

// The error converts to whichever IoResult the caller returns, so a failing step can return this
// call directly.
IoError expansion_error(std::string what) {
    return IoError::invalid_data("bad parameterised string: " + std::move(what));
}

// Shows an escape in an error message. Bytes outside printable ASCII appear in hex, so byte 0x07
// becomes "%\x07". The casts to unsigned char keep bytes from 0x80 up from turning negative and
// indexing before kHex.
std::string escape_name(char c) {
    std::string text = "%";
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
        text += c;
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        text += "\\x";
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

// Keeps the low 32 bits, so arithmetic wraps around instead of overflowing: 2147483647 + 1 becomes
// -2147483648. Callers compute in 64 bits first, where a sum, difference or product of two 32-bit
// values always fits.
std::int32_t wrap(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// printf's conversion spec as far as terminfo allows it.
struct FormatSpec {
    bool left = false;   // '-'
    bool plus = false;   // '+'
    bool space = false;  // ' '
    bool alt = false;    // '#'
    bool zero = false;   // leading 0 of the width
    // 0 means no minimum, since pad leaves a body alone once it is at least this long.
    int width = 0;
    int precision = -1;  // -1: none
    char conversion = 'd';
};

// If and EndIf do nothing when executed; they are separate kinds so that skip can count nested
// conditionals.
enum class Op {
    Percent,    // %%
    Format,     // %c %s %d ... with flags, width and precision
    PushParam,  // %p1..%p9: index
    SetVar,     // %P[a-zA-Z]: letter
    GetVar,     // %g[a-zA-Z]: letter
    Constant,   // %'c' and %{nn}: value
    Strlen,     // %l
    Binary,     // %+ %- %* %/ %m %& %| %^ %= %> %< %A %O: letter
    Unary,      // %! %~: letter
    Increment,  // %i
    If,         // %?
    Then,       // %t
    Else,       // %e
    EndIf,      // %;
};

// One decoded escape. letter is the character after '%', except for SetVar and GetVar, where it is
// the variable's name, and for Format, where it stays 0. value is a zero-based index for PushParam
// and the number itself for Constant.
struct Token {
    Op op = Op::Percent;
    char letter = 0;
    std::int32_t value = 0;
    FormatSpec format;
    std::size_t end = 0;  // offset just past the token
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits into a field size; at least one digit must be there.
IoResult<int> read_field(std::string_view text, std::size_t& pos) {
    int value = 0;
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        // Checked after each digit, so value is at most 4096 before the next multiplication and
        // the int cannot overflow however many digits follow.
        if (value > kMaxFieldSize) return expansion_error("field width or precision too large");
        ++pos;
    }
    // A width is read only once a digit has been seen, so this can only be a precision: "%5.d" is
    // refused instead of meaning precision 0.
    if (pos == start) return expansion_error("missing precision digits");
    return value;
}

// Starts on the character after '%', which read_token has already checked to exist. "%:-6.3d"
// gives left, width 6 and precision 3.
IoResult<Token> read_format(std::string_view text, std::size_t pos) {
    Token token;
    token.op = Op::Format;
    FormatSpec& spec = token.format;
    // The colon lets '-' and '+' act as flags, because right after '%' they are arithmetic. "%-5d"
    // subtracts and then prints the text "5d"; "%:-5d" left-aligns a number in 5 columns.
    if (text[pos] == ':') ++pos;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '-') spec.left = true;
        else if (c == '+') spec.plus = true;
        else if (c == ' ') spec.space = true;
        else if (c == '#') spec.alt = true;
        else break;
    }
    if (pos < text.size() && is_digit(text[pos])) {
        // The 0 is not consumed here; read_field takes it as part of the width, so "%05d" sets
        // zero and width 5.
        if (text[pos] == '0') spec.zero = true;
        auto width = read_field(text, pos);
        if (!width) return width.error();
        spec.width = width.value();
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        auto precision = read_field(text, pos);
        if (!precision) return precision.error();
        spec.precision = precision.value();
    }
    if (pos >= text.size()) return expansion_error("unterminated format");
    switch (text[pos]) {
        case 'd': case 'o': case 'x': case 'X': case 's': case 'c':
            spec.conversion = text[pos];
            token.end = pos + 1;
            return token;
        default:
            return expansion_error("bad format conversion '" + std::string(1, text[pos]) + "'");
    }
}

// Reads the escape that starts with the '%' at pos.
IoResult<Token> read_token(std::string_view text, std::size_t pos) {
    if (pos + 1 >= text.size()) return expansion_error("'%' at the end of the string");
    Token token;
    const char c = text[pos + 1];
    // Right for escapes of two characters; the longer ones replace it below.
    token.end = pos + 2;
    token.letter = c;
    switch (c) {
        case '%': token.op = Op::Percent; return token;
        case 'p':
            if (pos + 2 >= text.size() || text[pos + 2] < '1' || text[pos + 2] > '9') {
                return expansion_error("%p needs a parameter number from 1 to 9");
            }
            token.op = Op::PushParam;
            // Stored zero-based, so %p1 gives index 0.
            token.value = text[pos + 2] - '1';
            token.end = pos + 3;
            return token;
        case 'P': case 'g': {
            // A string that ends right after %P or %g gives NUL here, which the letter test
            // refuses.
            const char name = pos + 2 < text.size() ? text[pos + 2] : '\0';
            if (!((name >= 'a' && name <= 'z') || (name >= 'A' && name <= 'Z'))) {
                return expansion_error(std::string("%") + c + " needs a variable letter");
            }
            token.op = c == 'P' ? Op::SetVar : Op::GetVar;
            token.letter = name;
            token.end = pos + 3;
            return token;
        }
        case '\'':
            // The closing quote is looked for at a fixed place, so the character may itself be a
            // quote or a '%'.
            if (pos + 3 >= text.size() || text[pos + 3] != '\'') {
                return expansion_error("unterminated character constant");
            }
            token.op = Op::Constant;
            // Read as unsigned, so byte 0xE9 pushes 233 and not a negative number.
            token.value = static_cast<unsigned char>(text[pos + 2]);
            token.end = pos + 4;
            return token;
        case '{': {
            std::size_t at = pos + 2;
            std::int64_t value = 0;
            while (at < text.size() && is_digit(text[at])) {
                value = value * 10 + (text[at] - '0');
                // Testing after each digit keeps the 64-bit value from overflowing. No minus sign
                // is accepted; a description reaches -1 with "%{0}%{1}%-".
                if (value > std::numeric_limits<std::int32_t>::max()) {
                    return expansion_error("integer constant out of range");
                }
                ++at;
            }
            // The first test catches "%{}", which has no digits; the others catch a missing
            // closing brace.
            if (at == pos + 2 || at >= text.size() || text[at] != '}') {
                return expansion_error("bad integer constant");
            }
            token.op = Op::Constant;
            token.value = static_cast<std::int32_t>(value);
            token.end = at + 1;
            return token;
        }
        case 'l': token.op = Op::Strlen; return token;
        case '+': case '-': case '*': case '/': case 'm': case '&': case '|': case '^':
        case '=': case '>': case '<': case 'A': case 'O':
            token.op = Op::Binary;
            return token;
        case '!': case '~': token.op = Op::Unary; return token;
        case 'i': token.op = Op::Increment; return token;
        case '?': token.op = Op::If; return token;
        case 't': token.op = Op::Then; return token;
        case 'e': token.op = Op::Else; return token;
        case ';': token.op = Op::EndIf; return token;
        case ':': case '#': case ' ': case '.': case 'd': case 'o': case 'x': case 'X': case 's':
        case 'c':
            // Passes the offset of c itself, since it may already be a flag, the colon, the point
            // or the conversion.
            return read_format(text, pos + 1);
        default:
            if (is_digit(c)) return read_format(text, pos + 1);
            return expansion_error("unknown escape " + escape_name(c));
    }
}

// Fills with spaces up to the width, counted in bytes, and never shortens: "ab" in width 5 becomes
// "   ab", or "ab   " with left. The zero flag is dealt with in format_integer, so it has no
// effect on %s and %c.
std::string pad(std::string body, const FormatSpec& spec) {
    const auto width = static_cast<std::size_t>(spec.width);
    if (body.size() >= width) return body;
    if (spec.left) return body + std::string(width - body.size(), ' ');
    return std::string(width - body.size(), ' ') + body;
}

// Formats as printf does, in an order that matters: bare digits, then precision, then the '#'
// prefix, then zeros for the width, then spaces. Only %d treats the value as signed; %x of -1
// gives ffffffff, and the plus and space flags are ignored there.
std::string format_integer(std::int32_t value, const FormatSpec& spec) {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    std::string sign;
    std::string prefix;
    unsigned base = 10;
    const char* digit_chars = "0123456789abcdef";
    switch (spec.conversion) {
        case 'd':
            if (value < 0) {
                sign = "-";
                // Negating as unsigned also works for -2147483648, whose magnitude 2147483648 does
                // not fit in an int32_t.
                magnitude = 0u - magnitude;
            } else if (spec.plus) {
                sign = "+";
            } else if (spec.space) {
                sign = " ";
            }
            break;
        case 'o': base = 8; break;
        case 'x': base = 16; break;
        case 'X': base = 16; digit_chars = "0123456789ABCDEF"; break;
        default: break;
    }
    std::string digits;
    for (std::uint32_t rest = magnitude; rest != 0; rest /= base) {
        digits.insert(digits.begin(), digit_chars[rest % base]);
    }
    // The loop yields no digits for 0, so "0" is added here. With precision 0 the value 0 prints
    // as nothing, as in printf.
    if (digits.empty() && spec.precision != 0) digits = "0";
    if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision)) {
        digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
    }
    if (spec.alt) {
        // Runs after the precision zeros, so 8 with "%#.3o" is already "010" and gets no further
        // 0.
        if (spec.conversion == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
        if (spec.conversion == 'x' && magnitude != 0) prefix = "0x";
        if (spec.conversion == 'X' && magnitude != 0) prefix = "0X";
    }
    const std::size_t length = sign.size() + prefix.size() + digits.size();
    const auto width = static_cast<std::size_t>(spec.width);
    // The zeros go between sign or prefix and digits: -5 with "%05d" has length 2 and gains three
    // zeros, giving "-0005". Left alignment or an explicit precision turns this off, and pad uses
    // spaces instead.
    if (spec.zero && !spec.left && spec.precision < 0 && length < width) {
        digits.insert(0, width - length, '0');
    }
    return pad(sign + prefix + digits, spec);
}

// Expands one string once. It keeps a view of the text and a reference to the statics, so both
// must outlive it. run moves the output away, so an object is not meant to run twice.
class Expander {
public:
    Expander(std::string_view text, std::span<const Parameter> parameters, StaticVariables& statics)
        : text_(text), statics_(statics) {
        // Parameters are copied, so %i does not change the caller's values. Those past the ninth
        // are ignored, and missing ones stay the number 0, which %d prints as "0" and %s refuses.
        for (std::size_t i = 0; i < parameters.size() && i < kMaxParameters; ++i) {
            parameters_[i] = parameters[i];
        }
    }

    // With 4 as parameter, "\x1b[3%p1%dm" copies ESC[3, pushes 4, pops it to print "4" and copies
    // the "m", giving ESC[34m. An error ends the run and discards the output so far, but static
    // variables already set keep their new values.
    IoResult<std::string> run() {
        std::size_t pos = 0;
        while (pos < text_.size()) {
            const std::size_t percent = text_.find('%', pos);
            if (percent == std::string_view::npos) {
                out_.append(text_.substr(pos));
                break;
            }
            out_.append(text_.substr(pos, percent - pos));
            auto token = read_token(text_, percent);
            if (!token) return token.error();
            pos = token.value().end;
            // Receives the offset just past the escape and returns it unchanged unless %t or %e
            // jumps ahead.
            auto next = execute(token.value(), pos);
            if (!next) return next.error();
            pos = next.value();
        }
        return std::move(out_);
    }

private:
    IoResult<Parameter> pop(char op) {
        if (stack_.empty()) return expansion_error("stack underflow at " + escape_name(op));
        Parameter value = std::move(stack_.back());
        stack_.pop_back();
        return value;
    }

    // A value of the wrong type is already off the stack when the error is returned. That does no
    // harm, as the first error ends the run.
    IoResult<std::int32_t> pop_number(char op) {
        auto value = pop(op);
        if (!value) return value.error();
        if (const auto* number = std::get_if<std::int32_t>(&value.value())) return *number;
        return expansion_error(escape_name(op) + " needs a number, got a string");
    }

    IoResult<std::string> pop_string(char op) {
        auto value = pop(op);
        if (!value) return value.error();
        if (auto* text = std::get_if<std::string>(&value.value())) return std::move(*text);
        return expansion_error(escape_name(op) + " needs a string, got a number");
    }

    void push_number(std::int32_t value) { stack_.emplace_back(std::in_place_index<0>, value); }

    // Precondition: letter is a-z or A-Z, which read_token has checked; anything else would index
    // outside the arrays. 'c' is dynamic_[2], 'C' is statics_.values[2].
    Parameter& variable(char letter) {
        if (letter >= 'a' && letter <= 'z') return dynamic_[static_cast<std::size_t>(letter - 'a')];
        return statics_.values[static_cast<std::size_t>(letter - 'A')];
    }

    // Carries out one escape; returns where expansion continues.
    IoResult<std::size_t> execute(const Token& token, std::size_t pos) {
        switch (token.op) {
            case Op::Percent: out_ += '%'; break;
            case Op::Format: {
                const FormatSpec& spec = token.format;
                if (spec.conversion == 's') {
                    auto text = pop_string(spec.conversion);
                    if (!text) return text.error();
                    std::string body = std::move(text.value());
                    // Cutting comes before padding, so "%5.2s" of "abc" gives three spaces and
                    // "ab".
                    if (spec.precision >= 0 && body.size() > static_cast<std::size_t>(spec.precision)) {
                        body.resize(static_cast<std::size_t>(spec.precision));
                    }
                    out_ += pad(std::move(body), spec);
                } else if (spec.conversion == 'c') {
                    auto number = pop_number(spec.conversion);
                    if (!number) return number.error();
                    // Only the low 8 bits are kept, so 321 prints as 'A' (65). A 0 puts a NUL byte
                    // into the output, so callers must go by the string's length.
                    out_ += pad(std::string(1, static_cast<char>(static_cast<unsigned char>(number.value()))), spec);
                } else {
                    auto number = pop_number(spec.conversion);
                    if (!number) return number.error();
                    out_ += format_integer(number.value(), spec);
                }
                break;
            }
            case Op::PushParam: stack_.push_back(parameters_[static_cast<std::size_t>(token.value)]); break;
            case Op::SetVar: {
                // 'P' is named outright because token.letter holds the variable's name here, and
                // the error should say %P.
                auto value = pop('P');
                if (!value) return value.error();
                variable(token.letter) = std::move(value.value());
                break;
            }
            // Pushes a copy, so a variable can be read repeatedly. A lowercase one not yet set in
            // this run is the number 0.
            case Op::GetVar: stack_.push_back(variable(token.letter)); break;
            case Op::Constant: push_number(token.value); break;
            case Op::Strlen: {
                auto text = pop_string('l');
                if (!text) return text.error();
                if (text.value().size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
                    return expansion_error("string too long for %l");
                }
                push_number(static_cast<std::int32_t>(text.value().size()));
                break;
            }
            case Op::Binary: {
                // The right operand was pushed last, so it comes off first: "%p1%p2%-" with 10 and
                // 3 gives 7, not -7.
                auto right = pop_number(token.letter);
                if (!right) return right.error();
                auto left = pop_number(token.letter);
                if (!left) return left.error();
                push_number(binary(token.letter, left.value(), right.value()));
                break;
            }
            case Op::Unary: {
                auto operand = pop_number(token.letter);
                if (!operand) return operand.error();
                const std::int32_t value = operand.value();
                push_number(token.letter == '!' ? std::int32_t{value == 0} : ~value);
                break;
            }
            case Op::Increment:
                // Changes the first two parameters in place, so only later %p escapes see it:
                // "%i%p1%d;%p2%dH" with 4 and 9 gives "5;10H". String parameters are left as they
                // are.
                for (std::size_t i = 0; i < 2; ++i) {
                    if (auto* number = std::get_if<std::int32_t>(&parameters_[i])) {
                        *number = wrap(std::int64_t{*number} + 1);
                    }
                }
                break;
            case Op::If: break;
            case Op::Then: {
                auto condition = pop_number('t');
                if (!condition) return condition.error();
                // Zero means false: go on just past the matching %e, or past %; if there is no
                // else. In "%?%p1%{8}%<%t3%e9%;" a parameter of 10 pushes 10 < 8, which is 0, so
                // only "9" is printed.
                if (condition.value() == 0) return skip(pos, true);
                break;
            }
            // Normal flow reaches %e only at the end of a branch that was taken, so everything up
            // to %; is passed over, including further %e parts of an else-if chain.
            case Op::Else: return skip(pos, false);
            case Op::EndIf: break;
        }
        return pos;
    }

    static std::int32_t binary(char op, std::int32_t a, std::int32_t b) {
        // Widened before any arithmetic, since -2147483648 / -1 overflows in 32 bits; here it
        // gives 2147483648, which wraps back to -2147483648.
        const std::int64_t x = a;
        const std::int64_t y = b;
        switch (op) {
            case '+': return wrap(x + y);
            case '-': return wrap(x - y);
            case '*': return wrap(x * y);
            // Division by zero gives 0 instead of failing: a description
            // cannot guard against every parameter it may be given.
            case '/': return y == 0 ? 0 : wrap(x / y);
            case 'm': return y == 0 ? 0 : wrap(x % y);
            case '&': return a & b;
            case '|': return a | b;
            case '^': return a ^ b;
            case '=': return a == b;
            case '>': return a > b;
            case '<': return a < b;
            // Both operands have already been computed and popped, so there is no short circuit;
            // the result is 0 or 1.
            case 'A': return a != 0 && b != 0;
            case 'O': return a != 0 || b != 0;
            default: return 0;
        }
    }

    // Skips a branch not taken: up to just past the %; that closes the
    // current conditional, or past an %e of the same level when stop_at_else.
    // Nested conditionals are stepped over whole. A missing %; ends the string.
    IoResult<std::size_t> skip(std::size_t pos, bool stop_at_else) const {
        std::size_t depth = 0;
        while (true) {
            pos = text_.find('%', pos);
            // The end of the text is a valid offset for run, whose loop then stops without an
            // error.
            if (pos == std::string_view::npos) return text_.size();
            // Decodes whole escapes instead of searching for "%;", because in "%%;" the second '%'
            // belongs to a literal percent sign. It also means that a malformed escape fails the
            // expansion even in a branch not taken.
            auto token = read_token(text_, pos);
            if (!token) return token.error();
            pos = token.value().end;
            switch (token.value().op) {
                case Op::If: ++depth; break;
                case Op::EndIf:
                    // Depth 0 means this %; closes the conditional being skipped; otherwise it
                    // closes one opened by a %? met on the way.
                    if (depth == 0) return pos;
                    --depth;
                    break;
                case Op::Else:
                    if (depth == 0 && stop_at_else) return pos;
                    break;
                default: break;
            }
        }
    }

    std::string_view text_;
    StaticVariables& statics_;
    std::array<Parameter, kMaxParameters> parameters_{};
    std::array<Parameter, 26> dynamic_{};
    std::vector<Parameter> stack_;
    std::string out_;
};

}  // namespace

// Passing the same statics to several calls lets one string set an uppercase variable and a later
// one read it.
IoResult<std::string> expand(std::string_view capability, std::span<const Parameter> parameters,
                             StaticVariables& statics) {
    return Expander(capability, parameters, statics).run();
}

// Uses fresh static variables, so nothing a string stores with %P carries over to another call.
IoResult<std::string> expand(std::string_view capability, std::span<const Parameter> parameters) {
    StaticVariables statics;
    return expand(capability, parameters, statics);
}

namespace {

// Where the body of a delay starts at `pos` (just past "$<"): the offset just
// past its closing '>', or nullopt when the text there is no delay.
std::optional<std::size_t> delay_end(std::string_view text, std::size_t pos) {
    // Counts the digits on both sides of the point, so "5", "5." and ".5" are all delays but "."
    // alone is not.
    std::size_t digits = 0;
    auto skip_digits = [&] {
        for (; pos < text.size() && is_digit(text[pos]); ++pos) ++digits;
    };
    skip_digits();
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        skip_digits();
    }
    if (digits == 0) return std::nullopt;
    while (pos < text.size() && (text[pos] == '*' || text[pos] == '/')) ++pos;
    if (pos < text.size() && text[pos] == '>') return pos + 1;
    return std::nullopt;
}

}  // namespace

std::string without_delays(std::string_view expanded) {
    std::string out;
    out.reserve(expanded.size());
    std::size_t pos = 0;
    while (pos < expanded.size()) {
        const std::size_t dollar = expanded.find('$', pos);
        // A '$' in last place cannot open a delay; leaving here also keeps the look at dollar + 1
        // inside the text.
        if (dollar == std::string_view::npos || dollar + 1 == expanded.size()) {
            out.append(expanded.substr(pos));
            break;
        }
        out.append(expanded.substr(pos, dollar - pos));
        if (expanded[dollar + 1] != '<') {
            out.append(expanded.substr(dollar, 2));
            pos = dollar + 2;
        } else if (const auto end = delay_end(expanded, dollar + 2)) {
            pos = *end;
        } else {
            // Copies only the two opening characters and goes on right after them, so a real delay
            // further along is still found: "$<x$<5>" becomes "$<x".
            out.append("$<");
            pos = dollar + 2;
        }
    }
    return out;
}

// Delays are removed after expansion, so one whose number comes from a parameter goes too:
// "$<%p1%d>" with 20 first becomes "$<20>" and then nothing.
IoResult<std::string> expand_for_terminal(std::string_view capability, std::span<const Parameter> parameters,
                                          StaticVariables& statics) {
    auto expanded = expand(capability, parameters, statics);
    if (!expanded) return expanded;
    return without_delays(expanded.value());
}

}  // namespace runner::terminal
