/*
 * Turns the fault table from JSON text into a FaultTable and back, and runs the registered cases
 * under one fault to collect the messages of those that fail. What run_with_fault collects has the
 * same shape as one row of the parsed table, so the two compare directly. Two replaceable
 * functions are shared state of the whole program: one shapes each recorded message, the other
 * gives the reason to skip a fault. The first must be set before a run, since it is applied as
 * each failure is caught.
 */
#include "tests/support/fault_table.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/path_text.hpp"
#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/temp_dir.hpp"
#include "runner/platform/test_support.hpp"
#include "runner/registry.hpp"

namespace vell_testing {

FaultTable parse_fault_table(std::string_view json_text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("fault table: not JSON: ") + e.what());
    }
    // The order counts: operator[] on a non-const json object inserts a missing key as null, so
    // contains is asked first.
    if (!doc.is_object() || !doc.contains("cases") || !doc["cases"].is_array() || !doc.contains("faults") ||
        !doc["faults"].is_object())
        throw std::runtime_error("fault table: expected an object with \"cases\" (a list) and \"faults\" (an object)");
    FaultTable table;
    for (const auto& name : doc["cases"]) {
        if (!name.is_string()) throw std::runtime_error("fault table: \"cases\" holds a value that is not a name");
        table.cases.push_back(name.get<std::string>());
    }
    for (const auto& [fault, failures] : doc["faults"].items()) {
        if (!failures.is_object())
            throw std::runtime_error("fault table: the row of \"" + fault + "\" is not an object");
        // Indexing creates the row even when it has no failures, so a fault written as {} stays in
        // the table.
        CaseFailures& row = table.faults[fault];
        for (const auto& [name, message] : failures.items()) {
            if (!message.is_string())
                throw std::runtime_error("fault table: \"" + fault + "\" / \"" + name + "\" is not a message");
            row[name] = message.get<std::string>();
        }
    }
    return table;
}

std::string fault_table_json(const FaultTable& table) {
    nlohmann::json doc;
    doc["cases"] = table.cases;
    // Without this a table with no faults would lack the key, and parse_fault_table would reject
    // the text.
    doc["faults"] = nlohmann::json::object();
    for (const auto& [fault, failures] : table.faults) doc["faults"][fault] = failures;
    // With the replace handler, a message byte that is not valid UTF-8 becomes U+FFFD; the default
    // handler would throw.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {
// A function-local static exists from its first use, so a setter may run during another file's
// static initialisation.
FailureEntry& failure_entry() {
    static FailureEntry entry = [](const std::string& message) { return message; };
    return entry;
}
}  // namespace

void set_failure_entry(FailureEntry entry) { failure_entry() = entry; }

namespace {
FaultSkip& skip_rule() {
    static FaultSkip skip = [](const std::string&) { return std::string(); };
    return skip;
}
}  // namespace

void set_fault_skip(FaultSkip skip) { skip_rule() = std::move(skip); }
std::string fault_skip(const std::string& fault) { return skip_rule()(fault); }

CaseFailures run_with_fault(const std::string& fault, const std::set<std::string>* only) {
    const runner::test_support::SavedEnvironment saved{"VELL_FAULT", "VELL_TEST_REPRO_DIR"};
    runner::test_support::set_env("VELL_FAULT", fault.c_str());
    // The repro scripts of the cases that fail here are dropped with their
    // output, in a directory of their own.
    auto scripts = runner::platform::create_temp_dir();
    if (!scripts) throw std::runtime_error("no directory for repro scripts: " + scripts.error().describe());
    struct Removed {
        std::filesystem::path dir;
        ~Removed() { runner::platform::remove_tree_quietly(dir); }
    } removed{scripts.value()};
    runner::test_support::set_env("VELL_TEST_REPRO_DIR", vell_common::path_to_utf8(removed.dir).c_str());
    CaseFailures failures;
    for (const auto& test : runner::registry()) {
        // A null `only` runs the whole registry, while an empty set runs nothing.
        if (only != nullptr && only->count(test.name) == 0) continue;
        // What a case prints (its tool runs' transcripts when it fails) is
        // captured, as the run loop does, and dropped: the table holds only
        // the messages.
        struct Captured {
            runner::CaptureHandle previous = runner::set_output_capture(std::make_shared<runner::CaptureBuffer>());
            ~Captured() { runner::set_output_capture(previous); }
        } captured;
        // Only a TestFailure becomes an entry; a case that passes leaves none, and another
        // exception ends the whole run, with the destructors above still restoring the capture and
        // removing the directory.
        try {
            test.run();
        } catch (const runner::TestFailure& f) {
            failures[test.name] = failure_entry()(f.message());
        }
    }
    return failures;
}

}  // namespace vell_testing
