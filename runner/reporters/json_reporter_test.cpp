// JSON lines: every line byte for byte, one write call each, and a real run
// and listing through the console in this format.

#include "runner/reporters/json_reporter.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "runner/capture_testing.hpp"
#include "runner/check.hpp"
#include "runner/console.hpp"
#include "runner/reporters/report_testing.hpp"

namespace runner::reporters {
namespace {

using namespace std::chrono_literals;
using report_testing::descriptor;
using report_testing::recording_sink;
using Lines = std::vector<std::string>;

// The sink records each write call as one element, so comparing the whole vector checks the bytes
// and also that every event took exactly one write.
TEST(JsonReporter, ListingLines) {
    Lines writes;
    JsonReporter json(recording_sink(&writes));
    // A quote, a line feed and, in the path, a backslash are the characters that would end the
    // string early, break the line or start a false escape if they were copied raw.
    TestDescriptor odd = descriptor("say \"hi\"\n");
    odd.source_path = "tests\\x.cpp";
    TestDescriptor ignored = descriptor("slow");
    ignored.ignore = true;
    ignored.ignore_message = "takes\tlong";
    ListTally tally;
    // The tally is filled by hand because the reporter does no counting of its own: the closing
    // line repeats these numbers, with benchmarks left at 0 and a total of 2.
    tally.tests = 2;
    tally.ignored = 1;
    ASSERT_TRUE(json.report_discovery_start().ok());
    ASSERT_TRUE(json.report_test_discovered(odd, "test").ok());
    ASSERT_TRUE(json.report_test_discovered(ignored, "test").ok());
    ASSERT_TRUE(json.report_discovery_end(tally).ok());
    EXPECT_EQ(writes, (Lines{
        "{ \"type\": \"suite\", \"event\": \"discovery\" }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"say \\\"hi\\\"\\n\", \"ignore\": false, "
        "\"ignore_message\": \"\", \"source_path\": \"tests\\\\x.cpp\", \"start_line\": 12, \"start_col\": 4, "
        "\"end_line\": 12, \"end_col\": 9 }\n",
        "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"slow\", \"ignore\": true, "
        "\"ignore_message\": \"takes\\tlong\", \"source_path\": \"tests/x.cpp\", \"start_line\": 12, "
        "\"start_col\": 4, \"end_line\": 12, \"end_col\": 9 }\n",
        "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 0, \"total\": 2, "
        "\"ignored\": 1 }\n",
    }));
}

TEST(JsonReporter, RunStartTestStartAndTimeoutLines) {
    Lines writes;
    JsonReporter json(recording_sink(&writes));
    // A count of zero without a seed drops the seed key. The next call uses the largest 64-bit
    // value, which must appear with all its digits and not rounded or in exponent form.
    ASSERT_TRUE(json.report_run_start(0, std::nullopt).ok());
    ASSERT_TRUE(json.report_run_start(7, 18446744073709551615u).ok());
    ASSERT_TRUE(json.report_test_start(descriptor("a\x7f")).ok());
    ASSERT_TRUE(json.report_timeout(descriptor("a\x7f")).ok());
    EXPECT_EQ(writes, (Lines{
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 0 }\n",
        "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 7, \"shuffle_seed\": 18446744073709551615 }\n",
        "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"a\\u007f\" }\n",
        "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"a\\u007f\" }\n",
    }));
}

// The arguments of one report_result call and the exact line they must give. `show_output` is not
// an argument of that call: it reaches the reporter through the tally's options.
struct ResultCase {
    const char* what;
    TestOutcome outcome;
    std::optional<Duration> exec_time;
    std::string captured;
    bool show_output;
    std::string line;
};

std::ostream& operator<<(std::ostream& os, const ResultCase& c) { return os << c.what; }

TEST(JsonReporter, ResultLines) {
    // Every expected line starts the same way up to the event word, so a row spells out only what
    // its outcome changes. In the row with invalid UTF-8, 0xC3 opens a two-byte sequence that "("
    // cannot complete, so only 0xC3 is replaced and "(" stays.
    const std::string head = "{ \"type\": \"test\", \"name\": \"t\", \"event\": ";
    const ResultCase cases[] = {
        {"ok, quiet", TestOutcome::ok(), std::nullopt, "", false, head + "\"ok\" }\n"},
        {"ok with output it does not show", TestOutcome::ok(), std::nullopt, "hi\n", false, head + "\"ok\" }\n"},
        {"ok, timed, output shown", TestOutcome::ok(), 250ms, "hi\n", true,
         head + "\"ok\", \"exec_time\": 0.25, \"stdout\": \"hi\\n\" }\n"},
        {"failed: output decoded, then escaped", TestOutcome::failed(), std::nullopt, "\"\xFF\x7f\x1b\r\\", false,
         head + "\"failed\", \"stdout\": \"\\\"\xEF\xBF\xBD\\u007f\\u001b\\r\\\\\" }\n"},
        {"failed without output", TestOutcome::failed(), 2s, "", false, head + "\"failed\", \"exec_time\": 2 }\n"},
        {"failed with message", TestOutcome::failed_with_message("two\n\"lines\""), std::nullopt, "o", false,
         head + "\"failed\", \"stdout\": \"o\", \"message\": \"two\\n\\\"lines\\\"\" }\n"},
        {"message with invalid UTF-8 decoded", TestOutcome::failed_with_message("bad \xC3("), std::nullopt, "", false,
         head + "\"failed\", \"message\": \"bad \xEF\xBF\xBD(\" }\n"},
        {"time limit", TestOutcome::time_limit_failed(), 1500ms, "slow", false,
         head + "\"failed\", \"exec_time\": 1.5, \"stdout\": \"slow\", \"reason\": \"time limit exceeded\" }\n"},
        {"ignored", TestOutcome::ignored(), std::nullopt, "", true, head + "\"ignored\" }\n"},
    };
    for (const auto& c : cases) {
        // A new list and reporter for each row, so the comparison below sees the one line of this
        // row alone.
        Lines writes;
        JsonReporter json(recording_sink(&writes));
        RunConfig config;
        config.show_output = c.show_output;
        // Built after show_output is set, since the reporter reads the flag from tally.options.
        const RunTally tally(config);
        ASSERT_TRUE(json.report_result(descriptor("t"), c.outcome, c.exec_time, c.captured, tally).ok()) << c;
        EXPECT_EQ(writes, Lines{c.line}) << c;
    }
}

TEST(JsonReporter, RunEndLineAndVerdict) {
    Lines writes;
    JsonReporter json(recording_sink(&writes));
    RunConfig config;
    // One reporter ends two runs here. The first tally has no failure and a suite time of 2410 ms,
    // written as 2.41. The second has one failure and no time, so the event word and the verdict
    // flip and the exec_time key disappears.
    RunTally tally(config);
    tally.passed = 3;
    tally.ignored = 1;
    tally.filtered_out = 2;
    tally.suite_time = 2410ms;
    auto verdict = json.report_run_end(tally);
    ASSERT_TRUE(verdict.ok());
    EXPECT_TRUE(verdict.value());
    tally.failed = 1;
    tally.suite_time.reset();
    verdict = json.report_run_end(tally);
    ASSERT_TRUE(verdict.ok());
    EXPECT_FALSE(verdict.value());
    EXPECT_EQ(writes, (Lines{
        "{ \"type\": \"suite\", \"event\": \"ok\", \"passed\": 3, \"failed\": 0, \"ignored\": 1, \"measured\": 0, "
        "\"filtered_out\": 2, \"exec_time\": 2.41 }\n",
        "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 3, \"failed\": 1, \"ignored\": 1, \"measured\": 0, "
        "\"filtered_out\": 2 }\n",
    }));
}

void passes() {}
// Prints before it fails, so the captured output starts with these two lines and the failure
// report comes after them. The inner quotes check escaping on a real run.
void prints_and_fails() {
    print("line one\nline \"two\"\n");
    fail("broke");
}

// A stock descriptor with a body to run and, on request, the ignore flag.
TestDescriptor entry(const char* name, TestFn fn, bool ignore = false) {
    TestDescriptor d = descriptor(name);
    d.run = fn;
    d.ignore = ignore;
    return d;
}

// Durations are written with digits and a point only, so the pattern takes the whole number:
// 0.0012 becomes T. An exponent would leave its tail behind and fail the comparison.
std::string normalise(std::string text) {
    return std::regex_replace(text, std::regex("\"exec_time\": [0-9.]+"), "\"exec_time\": T");
}

TEST(JsonReporter, ConsoleRunAndListingWriteOneLinePerEvent) {
    testing_support::ScopedHooks hooks;
    RunConfig config;
    config.format = OutputFormat::Json;
    // One thread fixes the order of the events, which the indexes into `writes` below depend on.
    config.test_threads = 1;
    // The skipped entry gets no line of its own. It shows only as filtered_out 1 at the end, and
    // test_count is 3, not 4.
    config.skip = {"skipped"};
    // Colour is forced on to show that this format ignores it: the exact comparisons below leave
    // no room for colour codes.
    config.color = ColorChoice::Always;
    const std::vector<TestDescriptor> entries = {entry("a", passes), entry("b", prints_and_fails),
                                                 entry("c", passes, true), entry("skipped", passes)};
    Lines writes;
    auto verdict = detail::console_run_with(config, entries, recording_sink(&writes), true);
    ASSERT_TRUE(verdict.ok());
    EXPECT_FALSE(verdict.value());
    // One line opens the run, each of the three tests has a start and a result, and one line
    // closes it: 1 + 3 * 2 + 1 = 8. The results therefore stand at indexes 2, 4 and 6, the ignored
    // test included.
    ASSERT_EQ(writes.size(), 8u) << ::testing::PrintToString(writes);
    for (const auto& line : writes) {
        // Needed before the next check: for an empty line, size() - 1 wraps around to the value
        // find returns for "not found", and the comparison would pass.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    EXPECT_EQ(writes[0], "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3 }\n");
    EXPECT_EQ(writes[2], "{ \"type\": \"test\", \"name\": \"a\", \"event\": \"ok\" }\n");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The text after the bracket is left unchecked.
    EXPECT_EQ(writes[4].rfind("{ \"type\": \"test\", \"name\": \"b\", \"event\": \"failed\", \"stdout\": "
                              "\"line one\\nline \\\"two\\\"\\n\\nthread 'b' (",
                              0),
              0u)
        << writes[4];
    EXPECT_EQ(writes[6], "{ \"type\": \"test\", \"name\": \"c\", \"event\": \"ignored\" }\n");
    EXPECT_EQ(normalise(writes[7]),
              "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 1, \"ignored\": 1, "
              "\"measured\": 0, \"filtered_out\": 1, \"exec_time\": T }\n");

    // Emptied so that the indexes of the listing count from 0 again.
    writes.clear();
    ASSERT_TRUE(detail::console_listing_with(config, entries, recording_sink(&writes)).ok());
    // The opening line, one line for each of the three selected entries and the closing line. The
    // entry filtered out by name is missing here too.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0], "{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
    EXPECT_EQ(writes[3].find("{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"c\", \"ignore\": true,"), 0u);
    EXPECT_EQ(writes[4],
              "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 3, \"benchmarks\": 0, \"total\": 3, "
              "\"ignored\": 1 }\n");
}

}  // namespace
}  // namespace runner::reporters
