// The hook chain cases: each builds its own home and perch, drives the tool
// through its hooks and checks what the tool printed and left behind.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/path_text.hpp"
#include "common/utf8.hpp"
#include "runner/check.hpp"
#include "runner/registry.hpp"
#include "tests/support/body_search.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/hook_run.hpp"
#include "tests/support/spool.hpp"
#include "tests/support/text.hpp"

using namespace vell_testing;
using runner::check;
using runner::check_eq;
using runner::check_eq_that;
using runner::check_got;
using runner::check_that;

namespace {

// Returns the whole file as text, or ends the test with a setup failure that starts from `step`.
// Three things count as failure: the file does not open, a read breaks off, or the content is not
// valid UTF-8. An empty file is none of these and gives an empty string.
std::string read_text_file(const fs::path& path, std::string_view step) {
    auto bytes = [&]() -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        // The last read usually comes up short and sets the fail bit, so the loop also looks at
        // gcount to keep that tail: 5000 bytes arrive as 4096 and then 904, and the next read gets
        // 0 and ends it.
        std::string data;
        char buf[4096];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<std::size_t>(in.gcount()));
        // Reaching the end of the file sets the eof and fail bits too, so only the bad bit tells a
        // real read error from a normal finish.
        if (in.bad()) return std::nullopt;
        return data;
    }();
    if (!bytes) runner::fail_setup(step, "cannot read " + vell_common::path_to_utf8(path));
    if (!vell_common::is_valid_utf8(*bytes)) runner::fail_setup(step, "stream did not contain valid UTF-8");
    return *bytes;
}

// Entries of `dir` whose extension is exactly "msg"; unreadable entries are
// skipped, a directory that cannot be opened is a setup failure.
std::size_t count_msg_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) runner::fail_setup("failed to list the inbox", ec.message() + " (" + vell_common::path_to_utf8(dir) + ")");
    std::size_t count = 0;
    // Advancing with `ec` keeps a failure from throwing; the walk then stops and the entries
    // counted so far are returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The extension is what follows the last dot, dot included: "17-99999.msg" counts and
        // "17.msg.tmp" does not.
        if (it->path().extension() == ".msg") ++count;
    }
    return count;
}

}  // namespace

// The perch exists but nothing is seeded, so this covers the lookup succeeding with nothing to
// hand over. Output is trimmed first, so a lone newline still passes as empty.
RUNNER_TEST(hook_check_no_messages_returns_empty) {
    FixtureHome home = create_fixture_home();
    create_perch(home.path(), "empty-agent", "test-session-empty-001");

    HookRun check_run = run_hook_check(home.path(), "test-session-empty-001");
    check_eq(check_run.exit_code, 0, "hook-check should always exit 0");
    check_got(trim_unicode_whitespace(check_run.stdout_text).empty(),
              "hook-check with no messages should produce empty stdout, got: ", check_run.stdout_text);
}

// Seeds the spool directly instead of running deliver, so a failure here points at the draining
// side. The message must show up in the output, and both the sentinel and the spool must reflect
// that it was handed over.
RUNNER_TEST(hook_check_drains_pending_message) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "msg-agent", "test-session-msg-002");
    seed_spool_message(perch, "friend", "Hello from integration test", 0, 0);
    // Seeding is done by hand, so the sentinel is too; without it the later check that it is gone
    // would prove nothing about the hook.
    write_file_or_fail(perch / ".has-messages", "", "failed to write .has-messages");

    HookRun check_run = run_hook_check(home.path(), "test-session-msg-002");
    check_eq(check_run.exit_code, 0, "hook-check should always exit 0");
    check_got(contains(check_run.stdout_text, "hookSpecificOutput"),
              "hook-check should output hookSpecificOutput JSON, got: ", check_run.stdout_text);
    check_got(strings_hold(check_run.stdout_bytes, "Hello from integration test"),
              "hook-check should include message body in output, got: ", check_run.stdout_text);
    check_got(hands_over(check_run.stdout_bytes, "Hello from integration test"),
              "hook-check should wrap messages in vell_messages XML, got: ", check_run.stdout_text);
    check(!path_exists(perch / ".has-messages"), ".has-messages sentinel should be cleared after hook-check drain");

    // Opened after the hook process has ended, so the counts show its finished work. One delivered
    // and none pending means the message changed state and was neither deleted nor duplicated.
    SpoolConnection spool = open_spool(perch);
    check_eq(count_spool_messages(spool, true), 1, "spool message should be marked delivered after hook-check");
    check_eq(count_spool_messages(spool, false), 0, "no pending messages should remain after hook-check");
}

RUNNER_TEST(hook_check_clears_idle_ready) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "idle-agent", "test-session-idle-003");
    write_file_or_fail(perch / ".idle-ready", "", "failed to write .idle-ready");
    // Confirms the starting state, so that the file's absence afterwards can be put down to the
    // hook.
    check_that(path_exists(perch / ".idle-ready"), R"(perch.join(".idle-ready").exists())");

    HookRun check_run = run_hook_check(home.path(), "test-session-idle-003");
    check_eq_that(check_run.exit_code, 0, "check_run.exit_code == 0");
    check(!path_exists(perch / ".idle-ready"), ".idle-ready should be cleared by hook-check (agent is busy)");
}

// The reverse of the previous case: the marker must be absent first, or its presence after the
// hook would say nothing.
RUNNER_TEST(hook_idle_sets_idle_ready) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "idle-set-agent", "test-session-idle-004");
    check_that(!path_exists(perch / ".idle-ready"), R"(!perch.join(".idle-ready").exists())");

    HookRun idle_run = run_hook_idle(home.path(), "test-session-idle-004");
    check_eq(idle_run.exit_code, 0, "hook-idle should always exit 0");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

// Going idle must not consume mail. One message file is placed in the inbox, and after hook-idle
// it must still be there, with nothing printed and the idle marker set.
RUNNER_TEST(hook_idle_leaves_messages_for_poll) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch would give a negative count and a file name starting with a minus
    // sign.
    if (since_epoch.count() < 0) runner::fail_setup("failed to read the system clock", "time is before the Unix epoch");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // The name is the current time in nanoseconds plus a fixed suffix, such as
    // 1700000000000000000-99999.msg. The content puts the reply line first and the body after the
    // newline.
    write_file_or_fail(perch / "inbox" / (std::to_string(nanos) + "-99999.msg"),
                       "__REPLY_TO__:late-sender\nLate message for idle drain", "failed to write the inbox message");

    HookRun idle_run = run_hook_idle(home.path(), "test-session-idle-drain-005");
    check_eq_that(idle_run.exit_code, 0, "idle_run.exit_code == 0");
    // Not trimmed, unlike the empty hook-check case: even a single newline fails here.
    check_got(idle_run.stdout_text.empty(),
              "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ", idle_run.stdout_text);
    // Exactly one, so both a consumed message and an extra one are caught.
    check(count_msg_files(perch / "inbox") == 1, "inbox message should remain for poll to deliver");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle completes");
}

RUNNER_TEST(session_cache_populated_on_lookup) {
    FixtureHome home = create_fixture_home();
    create_perch(home.path(), "cache-agent", "test-session-cache-006");
    const fs::path cache = home.path() / ".zup" / "vellery" / ".session-cache";
    // The cache must come from the hook's own lookup, not from building the fixture.
    check(!path_exists(cache), "session cache should not pre-exist");

    HookRun check_run = run_hook_check(home.path(), "test-session-cache-006");
    check_eq_that(check_run.exit_code, 0, "check_run.exit_code == 0");
    check(path_exists(cache), "session cache should be populated after hook-check lookup");
    const std::string text = read_text_file(cache, "failed to read the session cache");
    // Both ids are searched for as plain substrings, which leaves the layout of the cache file
    // open.
    check_got(contains(text, "test-session-cache-006"), "session cache should contain the session_id, got: ", text);
    check_got(contains(text, "cache-agent"), "session cache should map session_id to vell_id, got: ", text);
}

// Runs the three commands in sequence on one perch, each relying on what the one before left
// behind. Here deliver itself has to raise the sentinel that the other cases write by hand.
RUNNER_TEST(full_hook_chain_deliver_check_idle) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "chain-agent", "test-session-chain-007");

    HookRun delivered = run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
    check_got(delivered.exit_code == 0, "deliver should exit 0, stderr: ", delivered.stderr_text);
    // Must be checked before hook-check runs, since that run is expected to remove the sentinel.
    check(path_exists(perch / ".has-messages"), ".has-messages should be set after deliver");

    HookRun check_run = run_hook_check(home.path(), "test-session-chain-007");
    check_eq_that(check_run.exit_code, 0, "check_run.exit_code == 0");
    check_got(hands_over(check_run.stdout_bytes, "Chain test message"),
              "hook-check should output the delivered message, got: ", check_run.stdout_text);
    check_that(!path_exists(perch / ".has-messages"), R"(!perch.join(".has-messages").exists())");
    // Makes sure the marker is still absent at this point, so that finding it at the end is the
    // work of hook-idle.
    check_that(!path_exists(perch / ".idle-ready"), R"(!perch.join(".idle-ready").exists())");

    HookRun idle_run = run_hook_idle(home.path(), "test-session-chain-007");
    check_eq_that(idle_run.exit_code, 0, "idle_run.exit_code == 0");
    // The message was handed over by hook-check above, so seeing it again would mean a second
    // delivery.
    check(!leaks(idle_run.stdout_text, "Chain test message"), "hook-idle should NOT re-output already drained messages");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}
