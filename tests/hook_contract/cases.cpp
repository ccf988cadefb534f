// The contract cases: what vell promises beyond the hook chain's seven cases.
// A message reaches only its agent, is handed over once, whole, unless it
// expired; hook-idle hands nothing over; and all of that holds while several
// runs of the tool meet at one perch. Each case builds its own home and
// judges only what the tool's contract fixes: the layout of hook-check's
// output is the tool's own, so bodies are looked for with the body finder
// (body_search.hpp), which reads the output as an agent host does and takes
// any sound escaping; that a body is not handed over means no distinctive
// part of it shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runner/check.hpp"
#include "runner/registry.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/text.hpp"
#include "tests/support/body_search.hpp"

using namespace vell_testing;
using runner::check;
using runner::check_eq;
using runner::check_got;

namespace {

// `vell deliver RECIPIENT contract-sender` with the body and a line feed, as
// a shell sends a line; it must exit 0.
void deliver_body(const FixtureHome& home, std::string_view recipient, const std::string& body) {
    HookRun delivered = run_deliver(home.path(), recipient, "contract-sender", body + "\n");
    check_got(delivered.exit_code == 0, "deliver should exit 0, stderr: ", delivered.stderr_text);
}

// The rows of the perch's spool still pending, counted once the runs are over.
std::int64_t pending_rows(const fs::path& perch) {
    SpoolConnection spool = open_spool(perch);
    return count_spool_messages(spool, false);
}

std::string quoted(const std::string& body) { return "\"" + body + "\""; }

}  // namespace

RUNNER_TEST(hook_check_hands_messages_to_their_agent_only) {
    FixtureHome home = create_fixture_home();
    const fs::path first = create_perch(home.path(), "only-first-agent", "test-session-only-first");
    const fs::path second = create_perch(home.path(), "only-second-agent", "test-session-only-second");
    const std::string for_first = "seeded for the first agent only";
    const std::vector<std::string> for_second = {"seeded for the second agent only",
                                                 "delivered to the second agent only"};
    seed_spool_message(first, "friend", for_first, 0, 0);
    write_file_or_fail(first / ".has-messages", "", "failed to write .has-messages");
    seed_spool_message(second, "friend", for_second[0], 0, 0);
    deliver_body(home, "only-second-agent", for_second[1]);

    HookRun second_check = run_hook_check(home.path(), "test-session-only-second");
    check_eq(second_check.exit_code, 0, "hook-check should always exit 0");
    for (const std::string& body : for_second)
        check_got(hands_over(second_check.stdout_bytes, body),
                  "the second agent's hook-check should hand over its message " + quoted(body) + ", got: ",
                  second_check.stdout_text);
    check_got(!leaks(second_check.stdout_text, for_first, for_second),
              "the second agent's hook-check should hand over none of the first agent's messages, got: ",
              second_check.stdout_text);
    check_eq(pending_rows(first), 1, "the first agent's message should stay pending after another agent's hook-check");
    check(path_exists(first / ".has-messages"),
          "the first agent's .has-messages should stay after another agent's hook-check");

    HookRun first_check = run_hook_check(home.path(), "test-session-only-first");
    check_eq(first_check.exit_code, 0, "hook-check should always exit 0");
    check_got(hands_over(first_check.stdout_bytes, for_first),
              "the first agent's hook-check should hand over its message " + quoted(for_first) + ", got: ",
              first_check.stdout_text);
    for (const std::string& body : for_second)
        check_got(!leaks(first_check.stdout_text, body, {for_first}),
                  "the first agent's hook-check should hand over none of the second agent's messages, got: ",
                  first_check.stdout_text);
}

RUNNER_TEST(hook_check_hands_each_message_over_once) {
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "once-agent", "test-session-once");
    const std::vector<std::string> bodies = {"handed over once (seeded)", "handed over once (delivered)"};
    seed_spool_message(perch, "friend", bodies[0], 0, 0);
    deliver_body(home, "once-agent", bodies[1]);

    HookRun first = run_hook_check(home.path(), "test-session-once");
    check_eq(first.exit_code, 0, "hook-check should always exit 0");
    for (const std::string& body : bodies)
        check_got(hands_over(first.stdout_bytes, body),
                  "the first hook-check should hand over " + quoted(body) + ", got: ", first.stdout_text);

    HookRun second = run_hook_check(home.path(), "test-session-once");
    check_eq(second.exit_code, 0, "hook-check should always exit 0");
    check_got(trim_unicode_whitespace(second.stdout_text).empty(),
              "a second hook-check should print nothing once the messages are handed over, got: ",
              second.stdout_text);
    HookRun idle = run_hook_idle(home.path(), "test-session-once");
    check_eq(idle.exit_code, 0, "hook-idle should always exit 0");
    check_got(idle.stdout_text.empty(), "hook-idle should print nothing once the messages are handed over, got: ",
              idle.stdout_text);
    check_eq(pending_rows(perch), 0, "no pending messages should remain after hook-check");
}

RUNNER_TEST(hook_check_hands_over_every_body_whole) {
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {
        // Grüße, café, naïve, señor
        {"accents", "Gr\xC3\xBC\xC3\x9F" "e, caf\xC3\xA9, na\xC3\xAFve, se\xC3\xB1or"},
        // 漢字とかな 한국어
        {"CJK", "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA "
                "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {"an emoji", "launch \xF0\x9F\x9A\x80 done"},  // 🚀, beyond the Basic Multilingual Plane
        {"a combining mark", "e\xCC\x81 is e and a combining acute"},
        {"characters special to JSON and XML", "quote \" backslash \\ less < amp & cdata end ]]> greater >"},
        {"an inner line feed", "first line\nsecond line"},
        // which XML 1.0 cannot hold: a reader that takes them as references, as XML 1.1 does, gets them back
        {"control characters and U+FFFF", "bell \x07 escape \x1B delete \x7F nonchar \xEF\xBF\xBF"},
    };
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "whole-agent", "test-session-whole");
    std::vector<std::pair<std::string, std::string>> sent;  // what the body holds, the body
    for (const Row& row : rows) {
        const std::string seeded = row.body + " (seeded)";
        seed_spool_message(perch, "friend", seeded, 0, 0);
        sent.emplace_back(std::string("the seeded body with ") + row.name, seeded);
    }
    for (const Row& row : rows) {
        const std::string delivered = row.body + " (delivered)";
        deliver_body(home, "whole-agent", delivered);
        sent.emplace_back(std::string("the delivered body with ") + row.name, delivered);
    }

    HookRun run = run_hook_check(home.path(), "test-session-whole");
    check_eq(run.exit_code, 0, "hook-check should always exit 0");
    for (const auto& [what, body] : sent)
        check_got(hands_over(run.stdout_bytes, body),
                  "hook-check should hand over " + what + " whole, in one run with the others, got: ",
                  run.stdout_text);
    check_eq(pending_rows(perch), 0, "no pending messages should remain after hook-check");
}

RUNNER_TEST(hook_check_leaves_out_expired_messages) {
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "expiry-agent", "test-session-expiry");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Long past whether created_at counts seconds or milliseconds.
    struct Expired {
        std::string body;
        std::int64_t created_at;
    };
    const Expired expired[] = {{"expired at the dawn of time", 1}, {"expired an hour ago", now - 3600}};
    for (const Expired& row : expired) seed_spool_message(perch, "friend", row.body, row.created_at, 60);
    const std::string lasting = "never expires, ttl_seconds 0";
    seed_spool_message(perch, "friend", lasting, 0, 0);

    HookRun run = run_hook_check(home.path(), "test-session-expiry");
    check_eq(run.exit_code, 0, "hook-check should always exit 0");
    check_got(hands_over(run.stdout_bytes, lasting),
              "hook-check should hand over a message with ttl_seconds 0, which never expires, got: ", run.stdout_text);
    for (const Expired& row : expired)
        check_got(!leaks(run.stdout_text, row.body, {lasting}),
                  "hook-check should not hand over a message whose time to live has passed (created_at " +
                      std::to_string(row.created_at) + ", ttl_seconds 60), got: ",
                  run.stdout_text);
}

RUNNER_TEST(hook_idle_with_messages_pending_prints_nothing) {
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "idle-pending-agent", "test-session-idle-pending");
    const std::vector<std::string> bodies = {"pending while idle (seeded)", "pending while idle (delivered)"};
    seed_spool_message(perch, "friend", bodies[0], 0, 0);
    deliver_body(home, "idle-pending-agent", bodies[1]);

    HookRun idle = run_hook_idle(home.path(), "test-session-idle-pending");
    check_eq(idle.exit_code, 0, "hook-idle should always exit 0");
    check_got(idle.stdout_text.empty(), "hook-idle should print nothing, also with messages pending, got: ",
              idle.stdout_text);

    HookRun next = run_hook_check(home.path(), "test-session-idle-pending");
    check_eq(next.exit_code, 0, "hook-check should always exit 0");
    for (const std::string& body : bodies)
        check_got(hands_over(next.stdout_bytes, body),
                  "the hook-check after hook-idle should hand over " + quoted(body) + ", got: ", next.stdout_text);
    check_eq(pending_rows(perch), 0, "no pending messages should remain after hook-check");
}

RUNNER_TEST(hook_check_and_deliver_many_at_once) {
    // Four delivers and four hook-checks for one agent at the same time, on
    // a spool that already holds two messages; then one more hook-check, for
    // what landed after the last of the four. Whatever the interleaving,
    // every body comes out exactly once over the five checks.
    constexpr int kSeeded = 2;
    constexpr int kDelivers = 4;
    constexpr int kChecks = 4;
    FixtureHome home = create_fixture_home();
    const fs::path perch = create_perch(home.path(), "many-agent", "test-session-many");
    std::vector<std::string> bodies;
    for (int i = 1; i <= kSeeded; ++i) {
        bodies.push_back("many at once, seeded " + std::to_string(i));
        seed_spool_message(perch, "friend", bodies.back(), 0, 0);
    }
    for (int i = 1; i <= kDelivers; ++i) bodies.push_back("many at once, delivered " + std::to_string(i));

    // Every run at once, each on a thread of its own.
    std::vector<std::function<HookRun()>> runs;
    for (int i = 0; i < kDelivers; ++i)
        runs.push_back([&, i] {
            return run_deliver(home.path(), "many-agent", "contract-sender", bodies[kSeeded + i] + "\n");
        });
    for (int i = 0; i < kChecks; ++i) runs.push_back([&] { return run_hook_check(home.path(), "test-session-many"); });
    const std::vector<HookRun> ran = run_at_once(runs);
    const std::vector<HookRun> delivers(ran.begin(), ran.begin() + kDelivers);
    std::vector<HookRun> checks(ran.begin() + kDelivers, ran.end());
    for (const HookRun& delivered : delivers)
        check_got(delivered.exit_code == 0, "deliver should exit 0, stderr: ", delivered.stderr_text);
    for (const HookRun& run : checks) check_eq(run.exit_code, 0, "hook-check should always exit 0");
    checks.push_back(run_hook_check(home.path(), "test-session-many"));
    check_eq(checks.back().exit_code, 0, "hook-check should always exit 0");

    // Once means by one check: how often one output repeats a body is its
    // layout's business. The message names the first body, in the order
    // above, that is not handed over by exactly one check, and the number of
    // checks that did, not the outputs: how they split over the checks
    // depends on the interleaving, and the message must not.
    for (const std::string& body : bodies) {
        std::size_t times = 0;
        for (const HookRun& run : checks) times += hands_over(run.stdout_bytes, body) ? 1 : 0;
        check(times == 1, "every body should be handed over by exactly one of the " +
                              std::to_string(checks.size()) + " hook-checks, but " + quoted(body) +
                              " was handed over by " + std::to_string(times) + " of them");
    }
    // And the other checks show no part of it, beside the bodies they hand
    // over whole.
    for (const HookRun& run : checks) {
        std::vector<std::string> whole;
        for (const std::string& body : bodies)
            if (has_body(run.stdout_bytes, body)) whole.push_back(body);
        for (const std::string& body : bodies)
            check(has_body(run.stdout_bytes, body) || !leaks(run.stdout_text, body, whole),
                  "a hook-check that does not hand " + quoted(body) + " over should show no part of it either");
    }
    check_eq(pending_rows(perch), 0, "no pending messages should remain after the last hook-check");
}
