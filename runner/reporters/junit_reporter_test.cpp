// The JUnit document byte for byte, a real run through the console in this
// format, and the reporter each format and purpose gets.

#include "runner/reporters/junit_reporter.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "runner/capture_testing.hpp"
#include "runner/check.hpp"
#include "runner/console.hpp"
#include "runner/reporters/json_reporter.hpp"
#include "runner/reporters/pretty_reporter.hpp"
#include "runner/reporters/report_testing.hpp"
#include "runner/reporters/terse_reporter.hpp"

namespace runner::reporters {
namespace {

using namespace std::chrono_literals;
using report_testing::descriptor;
using report_testing::joined;
using report_testing::recording_sink;
using Writes = std::vector<std::string>;

// The declaration is the first write and carries no line feed, because the document continues on
// the same line.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// The tail of the second write. Its line feed is the only raw one in the document; those inside
// names, messages or output become character references.
const std::string kClosing = "<system-out/><system-err/></testsuite></testsuites>\n";

// One test result to feed to the reporter. Without an exec_time the document says time="0".
struct Result {
    std::string name;
    TestOutcome outcome;
    std::optional<Duration> exec_time;
    std::string captured;
};

// Drives one run of the given results and returns the writes.
Writes run(const std::vector<Result>& results, bool show_output = false) {
    Writes writes;
    JunitReporter junit(recording_sink(&writes));
    RunConfig config;
    config.show_output = show_output;
    RunTally tally(config);
    tally.total = results.size();
    // Set to a number that must not turn up: the document has no place for filtered tests, and its
    // test count comes from the results reported.
    tally.filtered_out = 5;
    // The seed, 42, is passed to show that it leaves no trace in the output.
    EXPECT_TRUE(junit.report_run_start(results.size(), 42).ok());
    for (const auto& r : results) {
        const TestDescriptor d = descriptor(r.name);
        // Start and timeout events must be accepted and write nothing, which the comparison
        // further down confirms for every result.
        EXPECT_TRUE(junit.report_test_start(d).ok());
        EXPECT_TRUE(junit.report_timeout(d).ok());
        EXPECT_TRUE(junit.report_result(d, r.outcome, r.exec_time, r.captured, tally).ok());
        EXPECT_EQ(joined(writes), kDeclaration) << "nothing but the declaration before the run ends";
        // The reporter takes `failures` and `skipped` from this tally but `tests` from its own
        // list of results, so both must see the same results for the counts to agree.
        tally.update({0, d, r.outcome, r.exec_time, r.captured});
    }
    auto verdict = junit.report_run_end(tally);
    EXPECT_TRUE(verdict.ok());
    // The verdict is checked here for every caller, so the tests below look only at the text.
    EXPECT_EQ(verdict.value(), tally.failed == 0);
    return writes;
}

TEST(JunitReporter, EveryOutcomeInCompletionOrder) {
    // The names are out of alphabetical order on purpose: the elements must keep the order in
    // which results came in. The output of the test over its time limit must not appear, though a
    // plain failure shows its own.
    const Writes writes = run({
        {"z_ok", TestOutcome::ok(), 250ms, ""},
        {"a_ok_with_output", TestOutcome::ok(), std::nullopt, "not shown"},
        {"failed", TestOutcome::failed(), 2s, "out\n"},
        {"failed_quietly", TestOutcome::failed(), std::nullopt, ""},
        {"message", TestOutcome::failed_with_message("said \"no\"\n& <stop>\x1b"), std::nullopt, "o"},
        {"slow", TestOutcome::time_limit_failed(), 1500ms, "dropped"},
        {"skipped", TestOutcome::ignored(), std::nullopt, ""},
        {"name \"<&>\"\n", TestOutcome::ok(), std::nullopt, ""},
    });
    // The declaration is one write and the whole rest of the document another, made when the run
    // ends.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], kDeclaration);
    // Of the eight results four are failures: two plain ones, one with a message and one over its
    // time limit. The ignored one counts in tests="8" and skipped="1" but has no testcase element,
    // so seven follow.
    EXPECT_EQ(writes[1],
              "<testsuites>"
              "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"4\" tests=\"8\" "
              "skipped=\"1\" >"
              "<testcase classname=\"integration\" name=\"z_ok\" time=\"0.25\"/>"
              "<testcase classname=\"integration\" name=\"a_ok_with_output\" time=\"0\"/>"
              "<testcase classname=\"integration\" name=\"failed\" time=\"2\"><failure type=\"assert\"/>"
              "<system-out><![CDATA[out]]>&#xA;<![CDATA[]]></system-out></testcase>"
              "<testcase classname=\"integration\" name=\"failed_quietly\" time=\"0\"><failure type=\"assert\"/>"
              "</testcase>"
              "<testcase classname=\"integration\" name=\"message\" time=\"0\">"
              "<failure message=\"said &quot;no&quot;&#xA;&amp; &lt;stop>\xEF\xBF\xBD\" type=\"assert\"/>"
              "<system-out><![CDATA[o]]></system-out></testcase>"
              "<testcase classname=\"integration\" name=\"slow\" time=\"1.5\"><failure type=\"timeout\"/></testcase>"
              "<testcase classname=\"integration\" name=\"name &quot;&lt;&amp;>&quot;&#xA;\" time=\"0\"/>" +
                  kClosing);
}

TEST(JunitReporter, ShowOutputAddsSystemOutToPassingTestsWithOutput) {
    // The second output holds everything that needs special treatment: "]]>" and "<?" are each
    // split over two sections, the invalid byte becomes U+FFFD, and the final line feed turns into
    // a reference followed by an empty section. The quiet test has nothing to show, so its element
    // stays self-closed even with show_output on.
    const Writes writes = run({{"quiet", TestOutcome::ok(), std::nullopt, ""},
                               {"loud", TestOutcome::ok(), std::nullopt, "a]]>b<?c\xFF\n"}},
                              true);
    EXPECT_EQ(joined(writes),
              kDeclaration +
                  "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"0\" "
                  "tests=\"2\" skipped=\"0\" >"
                  "<testcase classname=\"integration\" name=\"quiet\" time=\"0\"/>"
                  "<testcase classname=\"integration\" name=\"loud\" time=\"0\"><system-out>"
                  "<![CDATA[a]]]]><![CDATA[>b<]]><![CDATA[?c\xEF\xBF\xBD]]>&#xA;<![CDATA[]]>"
                  "</system-out></testcase>" +
                  kClosing);
}

// With no results the suite element is still written, with zero counts, so a consumer finds a
// complete document. A run without failures also counts as passed.
TEST(JunitReporter, AnEmptyRunIsAnEmptySuite) {
    EXPECT_EQ(joined(run({})), kDeclaration +
                                   "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" "
                                   "failures=\"0\" tests=\"0\" skipped=\"0\" >" +
                                   kClosing);
}

void passes() {}
// Prints the two sequences that a CDATA section must split, each followed by a line feed, so the
// escaping is checked on output that was really captured.
void prints_and_fails() {
    print("<?xml?>\n]]>\n");
    fail("broke");
}

TEST(JunitReporter, ConsoleRunWritesOneDocumentOnOneLine) {
    testing_support::ScopedHooks hooks;
    RunConfig config;
    config.format = OutputFormat::Junit;
    // With two threads a and b may finish in either order, so the checks below search for single
    // elements and do not compare the whole document.
    config.test_threads = 2;
    config.timing = TimeOptions{};
    config.color = ColorChoice::Always;
    std::vector<TestDescriptor> entries = {descriptor("a"), descriptor("b"), descriptor("c")};
    entries[0].run = passes;
    entries[1].run = prints_and_fails;
    entries[2].run = passes;
    entries[2].ignore = true;
    Writes writes;
    auto verdict = detail::console_run_with(config, entries, recording_sink(&writes), true);
    ASSERT_TRUE(verdict.ok());
    EXPECT_FALSE(verdict.value());
    const std::string doc = joined(writes);
    // The first line feed is also the last character, so the document is a single line.
    EXPECT_EQ(doc.find('\n'), doc.size() - 1);
    EXPECT_EQ(doc.find("{colour}"), std::string::npos);
    // Measured times differ from run to run. Zero and fractions alike become T.
    const std::string normalised = std::regex_replace(doc, std::regex("time=\"[0-9.]+\""), "time=\"T\"");
    // The ignored test c is one of the three counted, though the last check of this test shows
    // that it has no element.
    EXPECT_NE(normalised.find("failures=\"1\" tests=\"3\" skipped=\"1\" >"), std::string::npos) << doc;
    EXPECT_NE(normalised.find("<testcase classname=\"integration\" name=\"a\" time=\"T\"/>"), std::string::npos);
    // The printed "<?xml?>" is cut after "<", and "]]>" after its two brackets, with each line
    // feed as a reference between sections. The expected text stops there because the failure
    // report follows in the same output.
    EXPECT_NE(normalised.find("<testcase classname=\"integration\" name=\"b\" time=\"T\"><failure type=\"assert\"/>"
                              "<system-out><![CDATA[<]]><![CDATA[?xml?>]]>&#xA;<![CDATA[]]]]><![CDATA[>]]>&#xA;"),
              std::string::npos)
        << doc;
    EXPECT_EQ(normalised.find("name=\"c\""), std::string::npos);
}

// A run that --fail-fast stopped counts what it ran, not what it announced:
// a consumer must not take the tests never run for passes.
TEST(JunitReporter, AFailFastStopCountsOnlyTheTestsThatReported) {
    testing_support::ScopedHooks hooks;
    RunConfig config;
    config.format = OutputFormat::Junit;
    // One thread runs the entries in turn, so b fails before c can start.
    config.test_threads = 1;
    config.fail_fast = true;
    std::vector<TestDescriptor> entries = {descriptor("a"), descriptor("b"), descriptor("c")};
    entries[0].run = passes;
    // An ignored test ahead of the failure shows that skipped tests are counted in a stopped run
    // as well.
    entries[0].ignore = true;
    entries[1].run = prints_and_fails;
    entries[2].run = passes;
    Writes writes;
    auto verdict = detail::console_run_with(config, entries, recording_sink(&writes), false);
    ASSERT_TRUE(verdict.ok());
    EXPECT_FALSE(verdict.value());
    const std::string doc = joined(writes);
    // Only a and b reported, so tests is 2 although three entries were selected.
    EXPECT_NE(doc.find("failures=\"1\" tests=\"2\" skipped=\"1\" >"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("name=\"c\""), std::string::npos) << doc;
}

TEST(ReporterChoice, EachFormatAndPurposeGetsItsReporter) {
    struct Row {
        OutputFormat format;
        bool listing;
        // A plain function pointer is enough, because the lambdas below capture nothing and
        // convert to it.
        bool (*is_expected)(const RunReporter*);
    };
    // The cast gives null for a reporter of another class, so each check accepts just its own
    // kind.
    const auto pretty = [](const RunReporter* r) { return dynamic_cast<const PrettyReporter*>(r) != nullptr; };
    const auto terse = [](const RunReporter* r) { return dynamic_cast<const TerseReporter*>(r) != nullptr; };
    const auto json = [](const RunReporter* r) { return dynamic_cast<const JsonReporter*>(r) != nullptr; };
    const auto junit = [](const RunReporter* r) { return dynamic_cast<const JunitReporter*>(r) != nullptr; };
    // Every format keeps its reporter for both purposes except JUnit, whose listing goes to the
    // pretty reporter.
    const Row rows[] = {
        {OutputFormat::Pretty, false, pretty}, {OutputFormat::Pretty, true, pretty},
        {OutputFormat::Terse, false, terse},   {OutputFormat::Terse, true, terse},
        {OutputFormat::Json, false, json},     {OutputFormat::Json, true, json},
        {OutputFormat::Junit, false, junit},   {OutputFormat::Junit, true, pretty},
    };
    for (const auto& row : rows) {
        RunConfig config;
        config.format = row.format;
        // Declared before the reporter, so it is destroyed after it: the sink was given a pointer
        // to this list.
        Writes writes;
        const auto reporter = make_reporter(config, recording_sink(&writes), row.listing, true, true);
        EXPECT_TRUE(row.is_expected(reporter.get()))
            << "format " << static_cast<int>(row.format) << (row.listing ? ", listing" : ", run");
    }
}

TEST(ReporterChoice, ListingInJunitFormatIsThePrettyListing) {
    RunConfig config;
    config.format = OutputFormat::Junit;
    Writes writes;
    ASSERT_TRUE(detail::console_listing_with(config, std::vector<TestDescriptor>{descriptor("a")},
                                             recording_sink(&writes))
                    .ok());
    // The plain listing text, without an XML declaration, shows that the JUnit reporter took no
    // part.
    EXPECT_EQ(joined(writes), "a: test\n\n1 test, 0 benchmarks\n");
}

}  // namespace
}  // namespace runner::reporters
