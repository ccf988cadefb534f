#include "runner/reporters/junit_reporter.hpp"

#include <mutex>

#include "common/utf8.hpp"
#include "runner/capture.hpp"
#include "runner/reporters/escape.hpp"

// Written by hand: no XML library writes this one-line layout and these CDATA splits byte for byte.

namespace runner::reporters {
namespace {

// The suite's entries are all integration tests; other kinds are named the
// same way, after their kind.
std::string class_name(TestKind kind) {
    switch (kind) {
        case TestKind::Unit: return "unit";
        case TestKind::Integration: return "integration";
        case TestKind::Doc: return "doc";
        case TestKind::Unknown: break;
    }
    return "unknown";
}

std::string testcase_head(const TestDescriptor& desc, Duration duration) {
    return "<testcase classname=\"" + xml_attribute(class_name(desc.kind)) + "\" name=\"" + xml_attribute(desc.name) +
           "\" time=\"" + json_seconds(duration) + "\"";
}

std::string system_out(std::string_view captured) {
    return "<system-out>" + cdata_form(vell_common::decode_utf8_lossy(captured)) + "</system-out>";
}

}  // namespace

// The document is one line, open from the declaration on: an interrupt that
// cuts it short ends that line (see platform/console_lock.hpp).
IoStatus JunitReporter::emit(std::string_view piece) {
    std::lock_guard lock(console_mutex());
    RUNNER_TRY(sink_.write(piece));
    platform::note_stdout_written(piece);
    return sink_.flush();
}

IoStatus JunitReporter::report_run_start(std::uint64_t, std::optional<std::uint64_t>) {
    return emit("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

IoStatus JunitReporter::report_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                      std::optional<Duration> exec_time, std::string_view captured_output,
                                      const RunTally&) {
    pending_.push_back({desc, outcome, exec_time.value_or(Duration::zero()), std::string(captured_output)});
    return {};
}

IoResult<bool> JunitReporter::report_run_end(const RunTally& tally) {
    // `tests` counts every result reported (ignored ones too, as skipped):
    // the whole selection, unless --fail-fast stopped the run early, when a
    // consumer must not count the tests never run as passes.
    std::string doc = "<testsuites>";
    doc += "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" + std::to_string(tally.failed) +
           "\" tests=\"" + std::to_string(pending_.size()) + "\" skipped=\"" + std::to_string(tally.ignored) + "\" >";
    using K = TestOutcome::Kind;
    for (const Pending& p : pending_) {
        switch (p.outcome.kind) {
            case K::Ignored: continue;
            case K::Ok:
                doc += testcase_head(p.desc, p.duration);
                if (p.captured.empty() || !tally.options.show_output) {
                    doc += "/>";
                } else {
                    doc += ">" + system_out(p.captured) + "</testcase>";
                }
                continue;
            case K::TimeLimitFailed:
                doc += testcase_head(p.desc, p.duration) + "><failure type=\"timeout\"/></testcase>";
                continue;
            case K::Failed:
            case K::FailedWithMessage:
                doc += testcase_head(p.desc, p.duration) + ">";
                if (p.outcome.kind == K::Failed) {
                    doc += "<failure type=\"assert\"/>";
                } else {
                    doc += "<failure message=\"" + xml_attribute(p.outcome.message) + "\" type=\"assert\"/>";
                }
                if (!p.captured.empty()) doc += system_out(p.captured);
                doc += "</testcase>";
                continue;
        }
    }
    doc += "<system-out/><system-err/></testsuite></testsuites>\n";
    pending_.clear();
    RUNNER_TRY(emit(doc));
    return tally.failed == 0;
}

}  // namespace runner::reporters
