// Proves that the cases catch the faults they guard: each row runs the cases
// of the table against the failpoint build of vell with one fault switched
// on, and every case must either pass or fail with exactly the message
// listed. The table knows the cases named in its rows; a case new to it is
// left out of the rows' comparisons, and EveryCaseGuardsAtLeastOneFault fails
// for it with the rows to paste, as observed.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runner/check.hpp"
#include "runner/platform/test_support.hpp"
#include "runner/registry.hpp"

namespace {

using Expected = std::map<std::string, std::string>;  // case name -> exact failure message

// One row of the table. The map is compared as a whole with the failures of a run, so a missing
// failure, an additional one and a changed text each fail the row.
struct FaultCase {
    const char* fault;
    Expected failures;  // every case not named here must pass
};

// Rebuilds the text of a failed equality check against 0: with message m and observed 1 it gives
// m, then the lines `  observed: 1` and `  expected: 0`. It does not fit checks that expect
// another number; the spool rows spell those out.
std::string exit_report(const char* message, int observed) {
    return std::string(message) + "\n  observed: " + std::to_string(observed) + "\n  expected: 0";
}

const std::string kCheckExit = "hook-check should always exit 0";

// The complete stdout of hook-check, since the failing check appends all of it to its message.
// Inside the raw string `\n` stays a backslash and an n, as JSON escapes it; the real line feed at
// the end comes from the ordinary literal after it.
const std::string kNoBodyOutput =
    R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vell_messages>\n<message from=\"friend\"></message>\n</vell_messages>"}})"
    "\n";
// The same fault as seen by the chain case, whose message comes from test-sender instead of
// friend.
const std::string kNoBodyChainOutput =
    R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<vell_messages>\n<message from=\"test-sender\"></message>\n</vell_messages>"}})"
    "\n";
// The body is intact here, so the body check passes and the wrapper check after it is the one that
// reports.
const std::string kNoWrapperOutput =
    R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"<messages>\n<message from=\"friend\">Hello from integration test</message>\n</messages>"}})"
    "\n";
// Body and wrapper are both intact; only the hookSpecificOutput level is gone, which the first
// output check of the case notices.
const std::string kNoHookSpecificOutput =
    R"({"additionalContext":"<vell_messages>\n<message from=\"friend\">Hello from integration test</message>\n</vell_messages>"})"
    "\n";

// A case stops at its first failed check, so a row lists one message per case: under check-exit-1
// each gives its exit code report and never gets to its later checks. Different faults may share a
// message, as when a spool row is deleted or merely not marked, since both leave 0 delivered. The
// output strings above must stay defined before this table, because objects in one file are
// initialized in the order of their definitions.
const FaultCase kFaults[] = {
    {"check-exit-1",
     {{"hook_check_no_messages_returns_empty", exit_report("hook-check should always exit 0", 1)},
      {"hook_check_drains_pending_message", exit_report("hook-check should always exit 0", 1)},
      {"hook_check_clears_idle_ready", exit_report("assertion failed: check_run.exit_code == 0", 1)},
      {"session_cache_populated_on_lookup", exit_report("assertion failed: check_run.exit_code == 0", 1)},
      {"full_hook_chain_deliver_check_idle", exit_report("assertion failed: check_run.exit_code == 0", 1)}}},
    {"check-prints-when-empty",
     {{"hook_check_no_messages_returns_empty",
       "hook-check with no messages should produce empty stdout, got: nothing to report\n"}}},
    {"output-no-hook-specific",
     {{"hook_check_drains_pending_message",
       "hook-check should output hookSpecificOutput JSON, got: " + kNoHookSpecificOutput}}},
    {"output-no-body",
     {{"hook_check_drains_pending_message", "hook-check should include message body in output, got: " + kNoBodyOutput},
      {"full_hook_chain_deliver_check_idle",
       "hook-check should output the delivered message, got: " + kNoBodyChainOutput}}},
    {"output-no-wrapper",
     {{"hook_check_drains_pending_message",
       "hook-check should wrap messages in vell_messages XML, got: " + kNoWrapperOutput}}},
    {"check-keeps-has-messages",
     {{"hook_check_drains_pending_message", ".has-messages sentinel should be cleared after hook-check drain"},
      {"full_hook_chain_deliver_check_idle", R"(assertion failed: !perch.join(".has-messages").exists())"}}},
    {"spool-delete-instead-of-mark",
     {{"hook_check_drains_pending_message",
       "spool message should be marked delivered after hook-check\n  observed: 0\n  expected: 1"}}},
    {"spool-not-marked",
     {{"hook_check_drains_pending_message",
       "spool message should be marked delivered after hook-check\n  observed: 0\n  expected: 1"}}},
    {"spool-requeue",
     {{"hook_check_drains_pending_message", "no pending messages should remain after hook-check\n  observed: 1\n  expected: 0"}}},
    {"check-keeps-idle-ready",
     {{"hook_check_clears_idle_ready", ".idle-ready should be cleared by hook-check (agent is busy)"}}},
    {"check-sets-idle-ready",
     {{"hook_check_clears_idle_ready", ".idle-ready should be cleared by hook-check (agent is busy)"},
      {"full_hook_chain_deliver_check_idle", R"(assertion failed: !perch.join(".idle-ready").exists())"}}},
    {"cache-not-written",
     {{"session_cache_populated_on_lookup", "session cache should be populated after hook-check lookup"}}},
    {"cache-without-session",
     {{"session_cache_populated_on_lookup",
       "session cache should contain the session_id, got: {\"session\":\"cache-agent\"}\n"}}},
    {"cache-without-agent",
     {{"session_cache_populated_on_lookup",
       "session cache should map session_id to vell_id, got: {\"test-session-cache-006\":\"agent\"}\n"}}},
    {"idle-exit-1",
     {{"hook_idle_sets_idle_ready", exit_report("hook-idle should always exit 0", 1)},
      {"hook_idle_leaves_messages_for_poll", exit_report("assertion failed: idle_run.exit_code == 0", 1)},
      {"full_hook_chain_deliver_check_idle", exit_report("assertion failed: idle_run.exit_code == 0", 1)}}},
    {"idle-prints-newline",
     {{"hook_idle_leaves_messages_for_poll",
       "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: \n"}}},
    {"idle-prints-inbox",
     {{"hook_idle_leaves_messages_for_poll",
       "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: "
       "__REPLY_TO__:late-sender\nLate message for idle drain"}}},
    {"idle-reoutputs-delivered",
     {{"full_hook_chain_deliver_check_idle", "hook-idle should NOT re-output already drained messages"}}},
    {"idle-moves-inbox", {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle-renames-inbox", {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle-adds-inbox", {{"hook_idle_leaves_messages_for_poll", "inbox message should remain for poll to deliver"}}},
    {"idle-no-idle-ready",
     {{"hook_idle_sets_idle_ready", ".idle-ready should be set by hook-idle"},
      {"hook_idle_leaves_messages_for_poll", ".idle-ready should be set after hook-idle completes"},
      {"full_hook_chain_deliver_check_idle", ".idle-ready should be set after hook-idle"}}},
    {"deliver-exit-1",
     {{"full_hook_chain_deliver_check_idle", "deliver should exit 0, stderr: vell deliver: injected failure\n"}}},
    {"deliver-exit-1-silent", {{"full_hook_chain_deliver_check_idle", "deliver should exit 0, stderr: "}}},
    {"deliver-no-marker", {{"full_hook_chain_deliver_check_idle", ".has-messages should be set after deliver"}}},
    {"deliver-stores-nothing",
     {{"full_hook_chain_deliver_check_idle", "hook-check should output the delivered message, got: "}}},
};

// The cases named in some row of the table.
std::set<std::string> known_cases() {
    // A case gets in only by failing in some row, so one that passes under every fault counts as
    // unknown and is reported by EveryCaseGuardsAtLeastOneFault.
    std::set<std::string> known;
    for (const auto& c : kFaults)
        for (const auto& [name, message] : c.failures) known.insert(name);
    return known;
}

// Runs the registry's cases with VELL_FAULT set, those in `only` when given;
// returns the failures by case name.
Expected run_with_fault(const char* fault, const std::set<std::string>* only = nullptr) {
    // Has to come before set_env, so that it sees the variable as it was before this run.
    const runner::test_support::SavedEnvironment saved{"VELL_FAULT"};
    runner::test_support::set_env("VELL_FAULT", fault);
    Expected failures;
    for (const auto& test : runner::registry()) {
        if (only != nullptr && only->count(test.name) == 0) continue;
        try {
            test.run();
        } catch (const runner::TestFailure& f) {
            // A case that passes leaves no entry, so an empty map means that all cases run have
            // passed. Only TestFailure becomes an entry; any other exception leaves the function
            // and ends the calling test.
            failures[test.name] = f.message();
        }
    }
    return failures;
}

// A C++ string literal holding `text`, for a row to paste.
std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: a byte such as 0xC3 would be negative
                // there, count as below 0x20 and be escaped. With it, UTF-8 text passes through
                // unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[16];
                    // A hex escape takes in every hex digit that follows, so the literal is closed
                    // and reopened after it: byte 1 followed by `a` becomes `\x01""a`, where
                    // `\x01a` would be read as one larger value. The compiler joins the pieces
                    // again.
                    std::snprintf(buf, sizeof buf, "\\x%02x\"\"", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

class FaultInjection : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, GuardingCasesFailWithTheirExactMessage) {
    const FaultCase& c = GetParam();
    const std::set<std::string> known = known_cases();
    // Limited to the known cases, so that one new case is reported once, with its rows, instead of
    // failing every row it guards.
    EXPECT_EQ(run_with_fault(c.fault, &known), c.failures);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& param_info) {
                             // Test names may not contain a dash, so `check-exit-1` becomes
                             // `check_exit_1`. Two faults that differ only in dash and underscore
                             // would get the same name, which GoogleTest does not accept.
                             std::string name = param_info.param.fault;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(FaultInjection, FailpointBuildWithoutAFaultPassesEverything) {
    // The baseline for the rows, and it covers new cases too: a case that already fails with no
    // fault switched on would appear to guard faults it has nothing to do with.
    EXPECT_EQ(run_with_fault(""), Expected{});
}

// A case the table does not know yet is run under every fault of the table,
// and the failure lists what to paste into each row that it guards.
TEST(FaultInjection, EveryCaseGuardsAtLeastOneFault) {
    const std::set<std::string> known = known_cases();
    for (const auto& test : runner::registry()) {
        if (known.count(test.name) != 0) continue;
        // With a single name in the set, a run returns at most one failure, which is why begin()
        // below is the whole result.
        const std::set<std::string> only{test.name};
        std::string rows;
        for (const auto& c : kFaults) {
            const Expected failed = run_with_fault(c.fault, &only);
            if (failed.empty()) continue;
            // Each entry names its row and then gives a line in the table's own form, such as
            // `{"some_case", "its message"},`. Both strings go through cpp_literal, so quotes and
            // line feeds in a message survive the paste.
            rows += "    in the row of " + cpp_literal(c.fault) + ":\n        {" + cpp_literal(test.name) + ", " +
                    cpp_literal(failed.begin()->second) + "},\n";
        }
        // Both branches add a failure, so a new case keeps this test red until some row names it.
        // ADD_FAILURE does not stop the test, so one run reports all new cases.
        if (rows.empty()) {
            ADD_FAILURE() << "case " << test.name << " fails under no fault of the table: give the failpoint build "
                          << "(tool/fault.hpp, VELL_FAULT) a fault that this case catches, and its row here";
        } else {
            ADD_FAILURE() << "case " << test.name << " is new to the fault table of " << __FILE__
                          << "; it fails under these faults, so paste each line into the row named:\n"
                          << rows;
        }
    }
}

}  // namespace
