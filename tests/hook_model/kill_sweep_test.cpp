// Every k in turn (VELL_TEST_MODEL_KILL_EVERY=1), against vell_faulty: the
// sweep of a kill step tries k = 1, 2, ... until the run ends before its
// k-th call, and finds a fault that only some k show, which the k drawn at
// random (1 to 4) never reach; the report of what it found, shrunk, keeps
// that k and its replay line the setting.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/capture.hpp"
#include "runner/check.hpp"
#include "runner/platform/test_support.hpp"
#include "tests/hook_model/explore.hpp"
#include "tests/hook_model/run.hpp"
#include "tests/hook_model/sequence.hpp"
#include "tests/support/tool_kill.hpp"

namespace {

using namespace hook_model;

// Whether this tree's tool makes the calls of the plain build (a sanitizer's
// runtime makes others, so the k-th call is another one there).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KILL_SWEEP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KILL_SWEEP_SANITIZED 1
#endif

// A long message, distinctive at both ends, delivered to an agent that has
// a spool already, by a deliver killed at its `at`-th call of `call`.
Sequence killed_deliver(int at, const std::string& call = "fdatasync") {
    return parse_sequence(
        "perch agent=\"a\" session=\"s\"\n"
        "deliver to=\"a\" from=\"f\" body=\"first ~^ message\"\n"
        "killed-deliver to=\"a\" from=\"f\" body=\"n\\u00e4chste Woche ~^ \\u6f22\\u5b57 a message long enough to be "
        "stored in two commits by a tool that does so\" call=\"" +
        call + "\" at=" + std::to_string(at) + "\n");
}

// The report of judge_sequence, and the message it failed with.
struct Report {
    std::string text;
    std::string message;
};
Report judged(const Sequence& sequence, const std::string& replay, bool shrink_it) {
    auto buffer = std::make_shared<runner::CaptureBuffer>();
    const runner::CaptureHandle previous = runner::set_output_capture(buffer);
    Report report;
    try {
        judge_sequence(sequence, "a sequence", replay, shrink_it, nullptr, true);
    } catch (const runner::TestFailure& e) {
        report.message = e.message();
    }
    runner::set_output_capture(previous);
    report.text = buffer->contents();
    return report;
}

// The sequence a report says to keep.
Sequence kept_of(const Report& report) {
    const std::size_t keep = report.text.find("tests/hook_model/regressions/NAME.seq:\n");
    if (keep == std::string::npos) return {};
    return parse_sequence(report.text.substr(report.text.find('\n', keep) + 1));
}

class KillSweepTest : public testing::Test {
protected:
    void SetUp() override {
        if (!at_call_ && needs_calls_)
            GTEST_SKIP() << "strace cannot trace here: kills are at a moment, and k counts no calls";
#ifdef KILL_SWEEP_SANITIZED
        GTEST_SKIP() << "a sanitizer build's tool makes other calls than the plain one";
#endif
    }
    const bool at_call_ = vell_testing::kill_mode() == vell_testing::KillMode::at_call;
    bool needs_calls_ = true;
    runner::test_support::SavedEnvironment saved_{"VELL_FAULT", "VELL_TEST_MODEL_KILL_EVERY"};
};

// Where kills are at a moment (no ptrace, Windows), a series of moments.
class KillSweepAnyMode : public KillSweepTest {
protected:
    KillSweepAnyMode() { needs_calls_ = false; }
};

TEST_F(KillSweepAnyMode, TriesASeriesOfMomentsUntilTheRunEndsFirst) {
    if (at_call_) GTEST_SKIP() << "kills are at a call here: TriesEveryKUntilTheRunEndsBeforeIt";
    runner::test_support::unset_env("VELL_FAULT");
    const KillSweep sweep = sweep_kills(killed_deliver(1));
    EXPECT_FALSE(sweep.failing) << sweep.rule << ": "
                                << (sweep.outcome ? sweep.outcome->failure->violations.front().message : "");
    ASSERT_EQ(sweep.tried.size(), 1u);
    const std::vector<std::int64_t>& tried = sweep.tried[0].second;
    ASSERT_GE(tried.size(), 2u);
    EXPECT_EQ(tried[0], 1);
    for (std::size_t i = 1; i < tried.size(); ++i) EXPECT_GT(tried[i], tried[i - 1]);
    // Every millisecond at first, then fewer: a second is reached in a few
    // dozen runs, and the sweep stops once the run ends before its moment.
    EXPECT_EQ(tried.size() < 8 ? tried.back() : tried[7], std::min<std::int64_t>(8, tried.back()));
    EXPECT_LT(tried.back(), kLatestMoment);
    EXPECT_LT(tried.size(), 40u);
}

TEST_F(KillSweepTest, TriesEveryKUntilTheRunEndsBeforeIt) {
    runner::test_support::unset_env("VELL_FAULT");
    const KillSweep sweep = sweep_kills(killed_deliver(1));
    EXPECT_FALSE(sweep.failing) << sweep.rule;
    ASSERT_EQ(sweep.tried.size(), 1u);
    EXPECT_EQ(sweep.tried[0].first, 2u);
    const std::vector<std::int64_t>& tried = sweep.tried[0].second;
    ASSERT_GE(tried.size(), 3u);
    ASSERT_LT(tried.size(), static_cast<std::size_t>(kMostK)) << "it stops where the run ends first";
    for (std::size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(sweep.runs, tried.size());
    // The last k is the first the run ends before; the one before it kills.
    const auto last = static_cast<int>(tried.back());
    EXPECT_FALSE(run_sequence(killed_deliver(last)).killed.at(2));
    EXPECT_TRUE(run_sequence(killed_deliver(last - 1)).killed.at(2));
}

TEST_F(KillSweepTest, FindsWhatOnlySomeKShow) {
    // Two commits within one turn: only a kill between them, at the
    // second's syncs (its 5th to 8th fdatasync), leaves the start stored.
    runner::test_support::set_env("VELL_FAULT", "deliver-two-commits-in-one-turn");
    for (int k = 1; k <= 4; ++k) EXPECT_FALSE(run_sequence(killed_deliver(k)).failure) << "at=" << k;
    const KillSweep sweep = sweep_kills(killed_deliver(1));
    ASSERT_TRUE(sweep.failing);
    EXPECT_EQ(sweep.rule, "message_comes_whole");
    const std::int64_t k = (*sweep.failing)[2].ttl;
    EXPECT_GT(k, 4);
    EXPECT_EQ(sweep.tried.at(0).second.back(), k);
    EXPECT_TRUE(run_sequence(*sweep.failing).failure) << "the k found fails again";
}

TEST_F(KillSweepTest, TheReportNamesTheKThatFailedAndTheReplayTheSetting) {
    runner::test_support::set_env("VELL_FAULT", "deliver-two-commits-in-one-turn");
    runner::test_support::set_env("VELL_TEST_MODEL_KILL_EVERY", "1");
    const ModelSettings settings = model_settings();
    ASSERT_TRUE(settings.kill_every);
    const std::string replay = replay_line(settings, 7, "model_generated_sequences_2");
    EXPECT_NE(replay.find(" VELL_TEST_MODEL_KILL_EVERY=1 "), std::string::npos) << replay;

    const Report report = judged(killed_deliver(1), replay, false);
    EXPECT_NE(report.message.find("a sequence with step 3 killed at its call "), std::string::npos) << report.message;
    EXPECT_NE(report.message.find(" of fdatasync (every k in turn) breaks the rule message_comes_whole"),
              std::string::npos)
        << report.message;
    // The sequence to keep holds the k that failed, not the one drawn.
    const Sequence kept = kept_of(report);
    ASSERT_EQ(kept.size(), 3u) << report.text;
    EXPECT_GT(kept.back().ttl, 4) << sequence_text(kept);
    EXPECT_TRUE(run_sequence(kept).failure) << "what is kept fails as it stands:\n" << sequence_text(kept);
    EXPECT_NE(report.text.find("replay: " + replay + "\n"), std::string::npos) << report.text;
}

TEST_F(KillSweepTest, ShrinkingSweepsACandidateWithFewerStepsAndKeepsTheKThatFails) {
    // With a message in the spool before it, the deliver's second commit is
    // its 15th to 24th pwrite64; into an empty spool, its 6th to 15th. Once
    // the first message is shrunk away, the 20th tears nothing: the
    // candidate fails only at another k.
    runner::test_support::set_env("VELL_FAULT", "deliver-two-commits-in-one-turn");
    ASSERT_TRUE(run_sequence(killed_deliver(20, "pwrite64")).failure);
    const Report report = judged(killed_deliver(20, "pwrite64"), "the replay", true);
    EXPECT_NE(report.message.find("breaks the rule message_comes_whole at step 2 of 2 (shrunk)"), std::string::npos)
        << report.message << report.text;
    const Sequence kept = kept_of(report);
    ASSERT_EQ(kept.size(), 2u) << report.text;
    EXPECT_TRUE(kept.back().is("killed-deliver")) << sequence_text(kept);
    EXPECT_NE(kept.back().ttl, 20) << sequence_text(kept);
    EXPECT_TRUE(run_sequence(kept).failure) << "what is kept fails as it stands:\n" << sequence_text(kept);
}

}  // namespace
