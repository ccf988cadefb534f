/*
 * Maps a test's kind to its time limits and folds finished tests into a run's tally. Each
 * completion raises one counter; ignored ones keep nothing more, while the rest also store
 * descriptor and output in a list, in call order.
 */
#include "runner/records.hpp"

namespace runner {

TimeLimits TimeOptions::limits_for(TestKind kind) const {
    switch (kind) {
        case TestKind::Unit: return unit;
        case TestKind::Integration: return integration;
        case TestKind::Doc: return doc;
        case TestKind::Unknown: break;
    }
    return TimeLimits{std::chrono::seconds(60), std::chrono::seconds(120)};
}

void RunTally::update(const TestCompletion& c) {
    using K = TestOutcome::Kind;
    switch (c.outcome.kind) {
        case K::Ok:
            ++passed;
            successes.push_back({c.desc, c.captured});
            break;
        case K::Ignored:
            ++ignored;
            break;
        case K::Failed:
            ++failed;
            failures.push_back({c.desc, c.captured});
            break;
        case K::FailedWithMessage: {
            ++failed;
            // With nothing captured, the entry is just "note: " and the message.
            std::string out = c.captured;
            out += "note: ";
            out += c.outcome.message;
            failures.push_back({c.desc, std::move(out)});
            break;
        }
        case K::TimeLimitFailed:
            ++failed;
            // Counted in failed but kept out of failures, so that list can be shorter than the
            // count.
            time_failures.push_back({c.desc, c.captured});
            break;
    }
}

}  // namespace runner
