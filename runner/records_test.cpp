/*
 * Checks the tally and the default time limits by feeding hand-made completions straight to
 * update, with no worker and no reporter. One sequence covers all five outcome kinds, and the
 * second test asks for limits of all four test kinds.
 */
#include "runner/records.hpp"

#include <gtest/gtest.h>

namespace runner {
namespace {

TestCompletion completion(const char* name, TestOutcome outcome, std::string captured = "") {
    TestCompletion c;
    c.desc.name = name;
    c.outcome = std::move(outcome);
    c.captured = std::move(captured);
    return c;
}

TEST(RunTally, CountsEachOutcomeAndKeepsOutputsInCompletionOrder) {
    // The tally keeps a reference to config, so config is declared first and outlives it.
    RunConfig config;
    RunTally tally(config);
    tally.update(completion("ok1", TestOutcome::ok(), "a"));
    tally.update(completion("ign", TestOutcome::ignored()));
    tally.update(completion("f1", TestOutcome::failed(), "x"));
    // No output is passed here, so the stored text is the "note: " prefix and the message alone.
    tally.update(completion("fm", TestOutcome::failed_with_message("panicked after reporting success")));
    tally.update(completion("tl", TestOutcome::time_limit_failed(), "t"));
    tally.update(completion("ok2", TestOutcome::ok()));
    EXPECT_EQ(tally.passed, 2u);
    // f1, fm and tl all count as failed, split below into two failures and one time failure.
    EXPECT_EQ(tally.failed, 3u);
    EXPECT_EQ(tally.ignored, 1u);
    ASSERT_EQ(tally.successes.size(), 2u);
    EXPECT_EQ(tally.successes[0].desc.name, "ok1");
    EXPECT_EQ(tally.successes[0].captured, "a");
    ASSERT_EQ(tally.failures.size(), 2u);
    EXPECT_EQ(tally.failures[0].captured, "x");
    EXPECT_EQ(tally.failures[1].captured, "note: panicked after reporting success");
    ASSERT_EQ(tally.time_failures.size(), 1u);
    EXPECT_EQ(tally.time_failures[0].desc.name, "tl");
}

TEST(TimeOptions, DefaultsAndUnknownKind) {
    TimeOptions t;
    EXPECT_EQ(t.limits_for(TestKind::Unit).warn, std::chrono::milliseconds(50));
    EXPECT_EQ(t.limits_for(TestKind::Unit).critical, std::chrono::milliseconds(100));
    EXPECT_EQ(t.limits_for(TestKind::Integration).critical, std::chrono::milliseconds(1000));
    EXPECT_EQ(t.limits_for(TestKind::Doc).warn, std::chrono::milliseconds(500));
    // Unknown has no field in TimeOptions, so these values come from the fallback after the
    // switch.
    EXPECT_EQ(t.limits_for(TestKind::Unknown).warn, std::chrono::seconds(60));
    EXPECT_EQ(t.limits_for(TestKind::Unknown).critical, std::chrono::seconds(120));
}

}  // namespace
}  // namespace runner
