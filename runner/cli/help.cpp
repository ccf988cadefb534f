/*
 * Builds the help text out of the option table. help_text walks the table and asks option_block
 * for one block per visible option; option_block lays out the names and hint as a head and hands
 * the description to wrap_description. That function cuts the text into lines with find and each
 * line into words with words_of, then joins the words into rows. The closing paragraphs are a
 * fixed text laid out by hand and never pass through the wrapping. Nothing is kept between calls.
 */
#include "runner/cli/help.hpp"

#include <vector>

namespace runner::cli {
namespace {

// Head and description together fill at most 78 columns (24 + 54), unless a single word is longer
// than its row.
constexpr std::size_t kHeadWidth = 24;
constexpr std::size_t kDescriptionWidth = 54;

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    // Without this return, substr would be called with npos as its start and throw for blank text.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

// Runs of white space count as one break, so no word is ever empty. The words are views into the
// line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (true) {
        const auto start = line.find_first_not_of(kWhiteSpace, pos);
        if (start == std::string_view::npos) break;
        const auto end = line.find_first_of(kWhiteSpace, start);
        words.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return words;
}

// The text opens with two line breaks; with the one help_text adds after the last option they
// leave two blank lines before the first paragraph.
constexpr std::string_view kClosing =
    "\n\n"
    "The FILTER string is tested against the name of all tests, and only those\n"
    "tests whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all tests matching any of the filters.\n"
    "\n"
    "By default, all tests are run in parallel. This can be altered with the\n"
    "--test-threads flag when running tests (set it to 1).\n"
    "\n"
    "By default, the tests are run in alphabetical order. Use --shuffle to run\n"
    "the tests in random order. Pass the generated \"shuffle seed\" to\n"
    "--shuffle-seed to run the tests in the same order again. Note that\n"
    "--shuffle and --shuffle-seed do not affect whether the tests are run in\n"
    "parallel.\n"
    "\n"
    "All tests have their standard output and standard error captured by default.\n"
    "This can be overridden with the --no-capture flag to a value other than \"0\".\n"
    "Logging is not captured by default.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    `RUNNER_TEST(name)` - Defines `name`, a function without arguments that\n"
    "                          returns nothing, as a test: it passes by returning\n"
    "                          and fails when one of its checks fails.\n"
    "    `benchmarks` - Functions taking one measuring handle. This runner\n"
    "                   registers none: --bench reports every test as ignored.\n"
    "    `runner::should_panic` - As an extra argument of RUNNER_TEST: the test\n"
    "                             passes only if it fails. With an expected text,\n"
    "                             `runner::should_panic(\"text\")`, the failure\n"
    "                             message must also contain that text.\n"
    "    `runner::ignore` - As an extra argument of RUNNER_TEST: the test is\n"
    "                       skipped in normal runs; --ignored or --include-ignored\n"
    "                       runs it. `runner::ignore(\"reason\")` gives the reason.\n"
    "\n";

}  // namespace

std::string wrap_description(std::string_view description, std::size_t width, std::string_view row_separator) {
    std::vector<std::string> rows;
    // Trimming the whole text first lets a table description end in a line break without any
    // effect on the rows.
    const std::string_view text = trim(description);
    std::size_t start = 0;
    while (true) {
        const auto newline = text.find('\n', start);
        const std::string_view line =
            text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        std::string row;
        for (const std::string_view word : words_of(line)) {
            // The 1 is the joining space: "one two" needs 3 + 1 + 3 = 7, so it fits width 7 and
            // breaks at width 6. The test for an empty row lets a word longer than the width stand
            // alone instead of pushing an empty row before it.
            if (!row.empty() && row.size() + 1 + word.size() > width) {
                rows.push_back(std::move(row));
                // A moved-from string has no specified content, so it is cleared before the next
                // word goes in.
                row.clear();
            }
            if (!row.empty()) row += ' ';
            row += word;
        }
        if (!row.empty()) rows.push_back(std::move(row));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out += row_separator;
        out += rows[i];
    }
    return out;
}

std::string option_block(const OptionDef& def) {
    std::string head = "    ";
    if (!def.short_name.empty()) {
        head += '-';
        head += def.short_name;
        // Without a long name the head goes straight on to the hint, as in "-Z
        // experimental-options".
        head += def.long_name.empty() ? " " : ", ";
    } else {
        // Four spaces stand in for "-h, ", which keeps the long names in one column.
        head += "    ";
    }
    if (!def.long_name.empty()) {
        head += "--";
        head += def.long_name;
        head += ' ';
    }
    if (def.takes == Takes::Value) head += def.hint;
    const std::string indent(kHeadWidth, ' ');
    // The comparison is strict so that at least one space parts head and description. "--logfile
    // PATH" after eight spaces is 22 characters and gets two more; a head of 24 would touch the
    // text and breaks the line instead.
    if (head.size() < kHeadWidth) {
        head.resize(kHeadWidth, ' ');
    } else {
        head += '\n';
        head += indent;
    }
    return head + wrap_description(def.description, kDescriptionWidth, "\n" + indent);
}

std::string help_text(std::string_view program) {
    std::string out = "Usage: ";
    out += program;
    out += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    bool first = true;
    for (const OptionDef& def : option_table()) {
        // Skipping comes before the separator, so a hidden option leaves no blank row behind.
        if (def.hidden) continue;
        if (!first) out += '\n';
        first = false;
        out += option_block(def);
    }
    out += '\n';
    out += kClosing;
    return out;
}

}  // namespace runner::cli
