// A failed case's transcript in each report format, read back by an outside
// reader where the format has one (nlohmann's JSON parser, libxml2): the
// same text in all four, so what a CI system shows is what the console shows.

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "runner/check.hpp"
#include "runner/console.hpp"
#include "runner/platform/file.hpp"
#include "runner/platform/temp_dir.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/tool_path.hpp"

namespace vell_testing {
namespace {

// A tool that writes what a terminal would obey, what XML cannot hold, what
// is no UTF-8 and a line that looks like the suite's own, then fails.
void forging_case() {
    ToolRunSpec spec;
    spec.args = {"--script",
                 "out=\\x1b[2J\\x1b]0;title\\x07 nul \\x00 del \\x7f c1 \\xc2\\x9b \\xef\\xbf\\xbe \\xff end\\x0d\\n",
                 "err=[tool run] exit code 0 after 0.001 s\\n[tool run] stdout: nothing", "exit=1"};
    spec.spawn_failure = "failed to spawn fake";
    spec.wait_failure = "failed to wait on fake";
    spec.write_failure = "failed to write fake input";
    run_tool(tool_exe_path(), spec);
    runner::fail("the case's own check");
}

// A hook-check whose output forges the runner's own lines (a result line, a
// transcript line), clears the screen, overwrites its line with a carriage
// return and turns the text's direction, and a check that quotes it.
const std::string kForgedOutput =
    "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n"
    "[tool run] exit code 0 after 0.001 s\n\x1b[2Jwiped\rover \xe2\x80\xae" "desrever \\x1b\n";
const std::string kForgedMessage =
    "hook-check should print nothing, got: test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
    "out; finished in 0.01s\\n[tool run] exit code 0 after 0.001 s\\n\\x1b[2Jwiped\\rover \\xe2\\x80\\xae"
    "desrever \\x1b\\n";

void forging_check_case() {
    ToolRunSpec spec;
    spec.args = {"--script", "cat"};
    spec.input = kForgedOutput;
    spec.spawn_failure = "failed to spawn fake";
    spec.wait_failure = "failed to wait on fake";
    spec.write_failure = "failed to write fake input";
    const HookRun run = run_tool(tool_exe_path(), spec);
    runner::check_got(run.stdout_text.empty(), "hook-check should print nothing, got: ", run.stdout_text);
}

// Everything the report in `format` wrote, from a run of the case alone.
std::string report(runner::OutputFormat format, void (*body)() = forging_case,
                   const char* name = "forging_case") {
    auto dir = runner::platform::create_temp_dir();
    EXPECT_TRUE(dir.ok());
    const std::string path = (dir.value() / "report").string();
    {
        auto file = runner::platform::File::create_truncate(path);
        EXPECT_TRUE(file.ok());
        runner::RunConfig config;
        config.test_threads = 1;
        config.format = format;
        runner::TestDescriptor desc;
        desc.name = name;
        desc.run = body;
        const std::vector<runner::TestDescriptor> entries{desc};
        const auto verdict = runner::detail::console_run_with(
            config, entries, runner::terminal::ConsoleSink::plain_fd(file.value().fd()), false);
        EXPECT_TRUE(verdict.ok() && !verdict.value());
    }
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::string text;
    char buf[4096];
    for (std::size_t n; in != nullptr && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    if (in != nullptr) std::fclose(in);
    runner::platform::remove_tree_quietly(dir.value());
    return text;
}

// The transcript within a case's captured output (what comes before the
// failure report), its time made a constant.
std::string transcript_of(const std::string& captured) {
    const std::string transcript = captured.substr(0, captured.find("\nthread 'forging_case'"));
    return std::regex_replace(transcript, std::regex(R"(after \d+\.\d{3} s)"), "after T s");
}

std::string from_console(const std::string& out) {
    const std::string head = "---- forging_case stdout ----\n";
    const std::size_t at = out.find(head);
    return at == std::string::npos ? "(no captured output: " + out + ")" : transcript_of(out.substr(at + head.size()));
}

std::string from_json(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event.value("name", "") == "forging_case" && event.contains("stdout")) {
            return transcript_of(event["stdout"].get<std::string>());
        }
    }
    return "(no stdout member: " + out + ")";
}

// The text of every system-out element of a JUnit report, one after the
// other, read back by libxml2; nullopt when the report is not XML.
std::optional<std::string> junit_system_out(const std::string& out) {
    xmlDocPtr doc = xmlReadMemory(out.data(), static_cast<int>(out.size()), "report.xml", "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return std::nullopt;
    std::string found;
    std::vector<xmlNodePtr> nodes{xmlDocGetRootElement(doc)};
    while (!nodes.empty()) {
        const xmlNodePtr node = nodes.back();
        nodes.pop_back();
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) nodes.push_back(child);
        if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, BAD_CAST "system-out") != 0) continue;
        if (node->children == nullptr) continue;
        xmlChar* content = xmlNodeGetContent(node);
        found += reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return found;
}

std::string from_junit(const std::string& out) {
    const auto system_out = junit_system_out(out);
    if (!system_out) return "(not XML: " + out + ")";
    if (system_out->empty()) return "(no system-out: " + out + ")";
    return transcript_of(*system_out);
}

TEST(TranscriptFormats, EveryFormatShowsTheSameText) {
    const std::string pretty = from_console(report(runner::OutputFormat::Pretty));
    const std::string p = "[tool run] stdout| ";
    EXPECT_NE(pretty.find(p + "\\x1b[2J\\x1b]0;title\\x07 nul \\0 del \\x7f c1 \\xc2\\x9b \\xef\\xbf\\xbe \\xff end\\r\n"),
              std::string::npos)
        << pretty;
    EXPECT_NE(pretty.find("[tool run] stderr| [tool run] exit code 0 after T s\n"
                          "[tool run] stderr| [tool run] stdout: nothing\n"),
              std::string::npos)
        << pretty;
    EXPECT_EQ(from_console(report(runner::OutputFormat::Terse)), pretty);
    EXPECT_EQ(from_json(report(runner::OutputFormat::Json)), pretty);
    EXPECT_EQ(from_junit(report(runner::OutputFormat::Junit)), pretty);
}

// A failure message quotes what the tool printed as a transcript shows it, on
// the message's own line, in every format: no byte of it acts on a terminal,
// and no line of it reads as the runner's own.
TEST(TranscriptFormats, AMessageQuotesTheToolEscapedInEveryFormat) {
    const auto report_of = [](runner::OutputFormat format) {
        return report(format, forging_check_case, "forging_check_case");
    };
    const std::string panic = "thread 'forging_check_case' (";
    for (const auto format : {runner::OutputFormat::Pretty, runner::OutputFormat::Terse}) {
        const std::string out = report_of(format);
        const std::size_t at = out.find(panic);
        ASSERT_NE(at, std::string::npos) << out;
        const std::size_t line = out.find('\n', at) + 1;
        EXPECT_EQ(out.substr(line, out.find('\n', line) - line), kForgedMessage) << out;
        std::istringstream lines(out);
        for (std::string text; std::getline(lines, text);) {
            EXPECT_FALSE(text.starts_with("test result: ok")) << out;
            EXPECT_FALSE(text.starts_with("[tool run] exit code 0 after 0.001 s")) << out;
            for (const char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t') << text;
            EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
        }
    }
    // The failure's report is in the case's captured output: the JSON
    // event's stdout, JUnit's system-out.
    std::string json_stdout = "(no stdout member)";
    std::istringstream events(report_of(runner::OutputFormat::Json));
    for (std::string line; std::getline(events, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event.value("name", "") == "forging_check_case" && event.contains("stdout"))
            json_stdout = event["stdout"].get<std::string>();
    }
    const std::string junit = report_of(runner::OutputFormat::Junit);
    const auto junit_out = junit_system_out(junit);
    ASSERT_TRUE(junit_out.has_value()) << junit;
    const std::string system_out = *junit_out;
    for (const std::string& captured : {json_stdout, system_out}) {
        EXPECT_NE(captured.find("\n" + kForgedMessage + "\n"), std::string::npos) << captured;
        EXPECT_EQ(captured.find("\ntest result: ok"), std::string::npos) << captured;
        EXPECT_EQ(captured.find("\n[tool run] exit code 0 after 0.001 s"), std::string::npos) << captured;
        EXPECT_EQ(captured.find('\x1b'), std::string::npos) << captured;
        EXPECT_EQ(captured.find('\r'), std::string::npos) << captured;
    }
}

}  // namespace
}  // namespace vell_testing
