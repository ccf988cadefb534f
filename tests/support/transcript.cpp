#include "tests/support/transcript.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/path_text.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/environment.hpp"

namespace vell_testing {
namespace {

const char* const kPrefix = "[tool run] ";

// Walks `bytes` one piece at a time: a well-formed character, or one byte of
// an ill-formed sequence (each shown on its own). `piece` gets the piece and
// whether it is a plain character; it returns false to stop.
template <class Piece>
void for_each_piece(std::string_view bytes, Piece&& piece) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const vell_common::TextPiece next = vell_common::first_piece(bytes.substr(i));
        if (!piece(i, next.bytes, next.plain)) return;
        i += next.bytes.size();
    }
}

// A tool's output in the transcript's rendering (vell_common::escape_output):
// line feeds kept or written \n, backslashes doubled, `quote` escaped.
std::string escape_output(std::string_view bytes, std::size_t limit, bool line_feeds, char quote,
                          std::size_t& shown) {
    return vell_common::escape_output(bytes, limit, {.line_feeds = line_feeds, .backslashes = true, .quote = quote},
                                      shown);
}

// One output in a transcript: its length (`size`, the bytes the tool wrote
// to it, of which `bytes` is the start), then its start, every line of it
// after "NAME| " (a prefix none of the suite's own lines has, so nothing the
// tool writes reads as the suite's), and a cut or a missing last line feed
// said on a line of its own.
std::string output_lines(std::string_view name, std::string_view bytes, std::uint64_t size) {
    const std::string head = kPrefix + std::string(name);
    if (size == 0) return head + ": nothing\n";
    std::string out = head + ", " + std::to_string(size) + " bytes:\n";
    std::size_t shown = 0;
    const std::string text = escape_output(bytes, kTranscriptOutputBytes, true, 0, shown);
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        out += head + "|";
        if (end > begin) out += " " + text.substr(begin, end - begin);
        out += "\n";
        begin = end + 1;
    }
    if (shown < size) {
        out += head + " cut: the first " + std::to_string(shown) + " of " + std::to_string(size) +
               " bytes are shown\n";
    } else if (bytes.back() != '\n') {
        out += kPrefix + std::string("(no line feed at the end of ") + std::string(name) + ")\n";
    }
    return out;
}

// Whether a POSIX shell reads `c` as itself outside quotes, anywhere in a word.
bool plain_in_shell(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:,+@%=").find(c) != std::string_view::npos;
}

// Whether printf must write `text`: it holds a control character (a tab or a
// line feed too: a `$` line is one line, and a pasted tab may be taken for
// completion), a separator or bidirectional control, or bytes that are not
// UTF-8.
bool needs_printf(std::string_view text) {
    bool needed = false;
    for_each_piece(text, [&](std::size_t, std::string_view, bool plain) {
        needed = !plain;
        return !needed;
    });
    return needed;
}

// `text` as a printf format in single quotes that writes exactly its bytes:
// plain characters as they stand (% doubled, a backslash \\, a single quote
// closing and reopening the quotes), line feeds, tabs and carriage returns as
// \n, \t, \r, and every other byte that is not plain text in octal (\033):
// all escapes that every POSIX printf knows. A leading "-" is \055: printf
// would take a format that begins with it for an option (and "--" before
// the format is not understood by every shell's printf).
std::string printf_format(std::string_view text) {
    std::string out = "'";
    for_each_piece(text, [&](std::size_t at, std::string_view seq, bool plain) {
        const char c = seq[0];
        if (at == 0 && c == '-') out += "\\055";
        else if (c == '%') out += "%%";
        else if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "'\\''";
        else if (plain) out += seq;
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else {
            for (const char byte : seq) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(byte)));
                out += octal;
            }
        }
        return true;
    });
    return out + "'";
}

// The `$` line's command, one word at a time. A word that printf must write
// is a command substitution, "$(printf 'FORMAT')", which drops the line feeds
// that end it: text that ends in one is set in a variable first, behind a
// dot that keeps them, and the command runs in a subshell so that the
// variable goes with it.
class ShellCommand {
public:
    void add_word(std::string_view text) {
        command_ += ' ';
        command_ += word(text);
    }
    void add_assignment(std::string_view name, std::string_view value) {
        command_ += ' ';
        command_ += name;
        command_ += '=';
        command_ += word(value);
    }
    void add_raw(std::string_view text) { command_ += text; }
    std::string text() const {
        if (setup_.empty()) return command_.substr(1);
        return "(" + setup_ + command_.substr(1) + ")";
    }

private:
    std::string word(std::string_view text) {
        bool plain = !text.empty();
        for (const char c : text) plain = plain && plain_in_shell(c);
        if (plain) return std::string(text);
        if (!needs_printf(text)) {
            std::string out = "'";
            for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return out + "'";
        }
        if (text.back() != '\n') return "\"$(printf " + printf_format(text) + ")\"";
        const std::string name = "w" + std::to_string(++variables_);
        setup_ += name + "=$(printf " + printf_format(std::string(text) + ".") + "); " + name + "=${" + name +
                  "%.}; ";
        return "\"$" + name + "\"";
    }

    std::string setup_;
    std::string command_;
    int variables_ = 0;
};

}  // namespace

std::string quoted_output(std::string_view bytes, std::size_t limit) {
    std::size_t shown = 0;
    std::string out = "\"" + escape_output(bytes, limit, false, '"', shown) + "\"";
    if (shown < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes in all)";
    return out;
}

std::string transcript(const RunRecord& run) {
    ShellCommand command;
    if (needs_printf(run.input)) {
        command.add_raw(" printf " + printf_format(run.input));
    } else {
        command.add_raw(" printf '%s'");
        command.add_word(run.input);
    }
    command.add_raw(" |");
    for (const auto& [name, value] : run.env) command.add_assignment(name, value);
    for (const std::string& word : run.wrapper) command.add_word(word);
    command.add_word(run.program);
    for (const std::string& arg : run.args) command.add_word(arg);
    std::string out = std::string(kPrefix) + "$ " + command.text() + "\n";
    if (!run.note.empty()) {
        std::size_t shown = 0;
        out += kPrefix + escape_output(run.note, run.note.size(), false, 0, shown) + "\n";
    }

    char took[32];
    std::snprintf(took, sizeof took, "%.3f s",
                  std::chrono::duration_cast<std::chrono::duration<double>>(run.took).count());
    out += kPrefix;
    if (!run.trouble.empty()) {
        std::size_t shown = 0;  // the suite's own words, but a system error may quote a path
        out += escape_output(run.trouble, run.trouble.size(), false, 0, shown);
        if (run.exit_code) out += "; exit code " + std::to_string(*run.exit_code);
    } else if (run.exit_code) {
        out += "exit code " + std::to_string(*run.exit_code);
    }
    out += std::string(" after ") + took + "\n";
    if (run.outputs_read) {
        // A record that holds all of an output need not say its size.
        const auto size = [](const std::string& bytes, std::uint64_t said) {
            return std::max<std::uint64_t>(said, bytes.size());
        };
        out += output_lines("stdout", run.stdout_bytes, size(run.stdout_bytes, run.stdout_size)) +
               output_lines("stderr", run.stderr_bytes, size(run.stderr_bytes, run.stderr_size));
    }
    return out;
}

}  // namespace vell_testing
