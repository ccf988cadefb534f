// A small synthetic suite for reading the machine-readable reports of real
// runs with independent consumers (check_reports.py). Its cases pass, print
// awkward bytes, fail, sleep past a time limit, carry an awkward name, or are
// ignored.
//
// With REPORT_SAMPLE_PRINTS set it writes the bytes its printing cases print
// to standard output and exits, so the checks know what to expect back.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/cli/entry.hpp"
#include "runner/registry.hpp"

namespace {

using namespace std::string_view_literals;

// Every kind of byte the reports must carry: JSON and XML specials, control
// bytes, delete, colour escapes, ill-formed UTF-8, noncharacters, CDATA and
// processing-instruction delimiters, and line ends.
constexpr std::string_view kAwkwardBytes =
    "quote \" backslash \\ apostrophe ' tab \t crlf \r\n"
    "bell \x07 nul \0 vt \x0b ff \x0c bs \x08 del \x7f esc \x1b[31mred\x1b[0m\n"
    "invalid \xff lone lead \xc3 overlong \xe0\x80 truncated \xf0\x9f\x98\n"
    "noncharacters \xef\xbf\xbe \xef\xbf\xbf replacement \xef\xbf\xbd e-acute \xc3\xa9\n"
    "]]> <? <![CDATA[x]]> &amp; < > lone cr \r end"sv;

void fails_with_awkward_bytes() {
    runner::print(kAwkwardBytes);
    runner::fail("failed on purpose: \"quoted\"\nsecond line");
}
void passes_quietly() {}
void prints_awkward_bytes_and_passes() { runner::print(kAwkwardBytes); }
void sleeps_past_its_limit() {
    runner::print("slept\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// Each entry records the position of its row in the table below.
runner::TestDescriptor entry(const char* name, runner::TestFn fn,
                             runner::SourceLocation where = runner::SourceLocation::current()) {
    runner::TestDescriptor d;
    d.name = name;
    d.run = fn;
    d.source_path = where.file;
    d.start_line = d.end_line = where.line;
    d.start_col = where.column;
    d.end_col = where.column + std::string_view("entry").size();
    return d;
}

// In ascending byte order of names, as a registry hands them over.
std::vector<runner::TestDescriptor> entries() {
    std::vector<runner::TestDescriptor> all = {
        entry("fails_with_awkward_bytes", fails_with_awkward_bytes),
        entry("ignored_by_default", passes_quietly),
        entry("name with \"quotes\" & <angles> and \x1b", passes_quietly),
        entry("passes_quietly", passes_quietly),
        entry("prints_awkward_bytes_and_passes", prints_awkward_bytes_and_passes),
        entry("sleeps_past_its_limit", sleeps_past_its_limit),
    };
    all[1].ignore = true;
    all[1].ignore_message = "ignored on purpose";
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("REPORT_SAMPLE_PRINTS") != nullptr) {
        std::fwrite(kAwkwardBytes.data(), 1, kAwkwardBytes.size(), stdout);
        return 0;
    }
    const auto all = entries();
    return runner::test_main(argc, argv, all);
}
