/*
 * Exercises the fixture home that the other suites build on, together with the runner's temporary
 * directory helpers and the tool path it writes into its settings. Each home test builds a real
 * tree on disk, changes or destroys it, then reads the files back and compares their exact bytes,
 * so a change of JSON layout or member order fails here. Removal is checked from outside the
 * owner's scope, through a copy of its path. The unique directory tests replace random name
 * characters with scripted indices, which makes name collisions and the retry count predictable.
 */
#include "tests/support/fixture.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "common/test_files.hpp"

#include "runner/check.hpp"
#include "runner/platform/process.hpp"
#include "runner/platform/temp_dir.hpp"
#include "tests/support/tool_path.hpp"

namespace vell_testing {
namespace {

using vell_common::testing::read_file;
using vell_common::testing::tree;



TEST(FixtureHome, FreshHomeHasExactlyTheFixedFiles) {
    // Declared outside the block so that the path outlives the owner and can be checked after the
    // destructor has run.
    fs::path root;
    {
        FixtureHome home = create_fixture_home();
        root = home.path();
        EXPECT_TRUE(root.is_absolute());
        const std::string name = root.filename().string();
        // Four characters of ".tmp" plus six drawn ones make 10. The check is fatal because
        // substr(4) below throws on a name shorter than four characters.
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;

        // Comparing whole sets catches an extra entry as well as a missing one; directories are
        // listed with a trailing slash.
        EXPECT_EQ(tree(root), (std::set<std::string>{".claude/", ".claude/settings.json",
                                                     ".claude/LIVE_AGENT_IDS.json", ".zup/",
                                                     ".zup/last-seen-version.json"}));
        EXPECT_EQ(read_file(root / ".claude/settings.json"), host_settings_text(tool_exe_path_forward()));
        EXPECT_EQ(read_file(root / ".claude/LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
        EXPECT_EQ(read_file(root / ".zup/last-seen-version.json"), R"({"version":"1.11.24"})");
    }
    EXPECT_FALSE(fs::exists(root)) << "the home must be removed with its owner";
}

TEST(FixtureHome, SettingsHoldThePathTwiceVerbatim) {
    EXPECT_EQ(host_settings_text("/opt/build/vell"),
              R"({"env":{"VELL":"/opt/build/vell","LIVE":"/opt/build/vell live"},"hooks":{}})");
    // The quote and the backslash come out unescaped: the path is pasted into the text as it
    // stands, so the result is compared as text and not parsed as JSON.
    EXPECT_EQ(host_settings_text(R"(/o"dd\path)"), R"({"env":{"VELL":"/o"dd\path","LIVE":"/o"dd\path live"},"hooks":{}})");
}

// The tool is started by its native path and named in settings.json with
// forward slashes: on Windows a drive path with backslashes (the drive form
// of the build machine's path under wine), on POSIX one and the same path.
TEST(ToolPath, NativeToStartForwardSlashesForTheSettings) {
    const std::string& native = tool_exe_path();
    std::string forward = native;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    EXPECT_EQ(tool_exe_path_forward(), forward);
#ifdef _WIN32
    // Fatal, since the next check indexes the first three characters.
    ASSERT_GT(native.size(), 3U);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(native[0])) && native[1] == ':' && native[2] == '\\')
        << native;
    EXPECT_EQ(native.find('/'), std::string::npos) << native;
#else
    EXPECT_EQ(tool_exe_path_forward(), native);
#endif
    EXPECT_TRUE(fs::is_regular_file(vell_common::path_from_utf8(native))) << native;
}

// The check raises inside the try block, so unwinding destroys the home before the handler is
// entered; by the time the path is tested, removal has already happened.
TEST(FixtureHome, HomeIsRemovedWhenACheckFails) {
    fs::path root;
    try {
        FixtureHome home = create_fixture_home();
        root = home.path();
        create_perch(home.path(), "a", "s");
        // The temporary stream is closed at the end of this statement, so no open handle is left
        // to hinder the removal on Windows. The file stands for content the fixture did not create
        // itself.
        std::ofstream(home.path() / ".zup/vellery/a/spool.db") << "tool data";
        runner::check(false, "boom");
    } catch (const runner::TestFailure&) {
    }
    // Guards against an empty proof: had create_fixture_home itself raised, the handler would have
    // swallowed that too, and an empty path does not exist either.
    ASSERT_FALSE(root.empty());
    EXPECT_FALSE(fs::exists(root));
}

TEST(FixtureHome, PerchHasInboxInfoAndReady) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "msg-agent", "test-session-msg-002");
    EXPECT_EQ(perch, home.path() / ".zup" / "vellery" / "msg-agent");
    EXPECT_TRUE(fs::is_directory(perch / "inbox"));
    EXPECT_TRUE(fs::is_empty(perch / "inbox"));
    EXPECT_EQ(read_file(perch / "ready"), "");
    // The pid expected in the record is that of the test process itself, so it is computed here
    // and not written as a literal.
    EXPECT_EQ(read_file(perch / "info.json"),
              R"({"vell_id":"msg-agent","started":"12:00:00 PDT","mode":"listen","pid":)" +
                  std::to_string(runner::platform::current_process_id()) + R"(,"session_id":"test-session-msg-002","state":"listener"})");

    // A second perch must land beside the first and leave its record unchanged, which the two
    // searches below confirm.
    fs::path second = create_perch(home.path(), "other", "s2");
    EXPECT_EQ(second.parent_path(), perch.parent_path());
    EXPECT_NE(read_file(second / "info.json").find(R"("vell_id":"other")"), std::string::npos);
    EXPECT_NE(read_file(perch / "info.json").find(R"("vell_id":"msg-agent")"), std::string::npos);
}

TEST(FixtureHome, RecreatingAPerchKeepsItsContentAndRewritesInfoAndReady) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), "a", "old-session");
    std::ofstream(perch / "inbox" / "1-99999.msg") << "m";
    std::ofstream(perch / ".has-messages");
    std::ofstream(perch / "spool.db") << "db";
    // Gives the marker content, so that the empty read further down proves it was rewritten and
    // not merely left in place.
    std::ofstream(perch / "ready") << "stale";
    create_perch(home.path(), "a", "new-session");
    EXPECT_TRUE(fs::exists(perch / "inbox" / "1-99999.msg"));
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(read_file(perch / "spool.db"), "db");
    EXPECT_EQ(read_file(perch / "ready"), "");
    EXPECT_NE(read_file(perch / "info.json").find("new-session"), std::string::npos);
}

// An interrupted run sweeps a home while its test thread may still be
// building it: whatever that thread does next must not bring the root back,
// since the sweep is over and nothing would remove it again.
TEST(FixtureHome, BuildingInAHomeWhoseRootIsGoneFailsAndMakesNothing) {
    FixtureHome home = create_fixture_home();
    const fs::path root = home.path();
    // Removes the tree behind its owner's back. The owner still runs its own removal at the end of
    // the test, which ignores errors.
    fs::remove_all(root);
    try {
        create_perch(root, "agent", "session");
        ADD_FAILURE() << "create_perch built in a home that is gone";
    } catch (const runner::TestFailure& failure) {
        // rfind with position 0 can match at the start and nowhere else, so this is a prefix test;
        // the rest of the message depends on the system's error.
        EXPECT_EQ(failure.message().rfind("failed to create perch: ", 0), 0u) << failure.message();
    }
    EXPECT_FALSE(fs::exists(root)) << "the home's root came back";
}

// An agent id that JSON must escape, as the system takes it for a directory
// name: Windows refuses quotes, backslashes and control characters in names,
// so there only non-ASCII text (kept as it is) and the session id's quote are
// left to show.
#ifdef _WIN32
const char* const kOddAgent = "q'b \xC3\xA9";
const char* const kOddAgentJson = "q'b \xC3\xA9";
#else
const char* const kOddAgent = "q\"b\\t\t\x01\xC3\xA9";
const char* const kOddAgentJson = "q\\\"b\\\\t\\t\\u0001\xC3\xA9";
#endif

TEST(FixtureHome, InfoRecordEscapesIds) {
    FixtureHome home = create_fixture_home();
    fs::path perch = create_perch(home.path(), kOddAgent, "s\"1");
    EXPECT_EQ(read_file(perch / "info.json"),
              std::string(R"({"vell_id":")") + kOddAgentJson + R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                  std::to_string(runner::platform::current_process_id()) + R"(,"session_id":"s\"1","state":"listener"})");
}

// "z" is set before "a" to tell insertion order from sorted order. Byte 0x1f takes the long
// escape, while the slash and 0x7f pass through unchanged.
TEST(CompactJson, WritesOrderedMembersAndStandardEscapes) {
    nlohmann::ordered_json j;
    j["z"] = "\b\f\n\r\t\x1f/\x7f";
    j["a"] = 42;
    j["e"] = nlohmann::ordered_json::object();
    EXPECT_EQ(compact_json(j), "{\"z\":\"\\b\\f\\n\\r\\t\\u001f/\x7f\",\"a\":42,\"e\":{}}");
}

// Scripted name characters: each call returns the next index.
struct Script {
    std::vector<unsigned> picks;
    std::size_t next = 0;
    // Once the script is used up it returns 0, so further names would be made of 'A'.
    unsigned operator()() { return next < picks.size() ? picks[next++] : 0; }
};

// Gives each test an empty directory of its own as the base, so the names planted in it are the
// ones that can collide.
class UniqueDir : public testing::Test {
protected:
    void SetUp() override {
        auto made = runner::platform::create_temp_dir();
        // A fatal failure in SetUp makes gtest skip the test body, which would otherwise work on
        // an empty base path.
        ASSERT_TRUE(made.ok());
        base_ = made.value();
    }
    void TearDown() override { runner::platform::remove_tree_quietly(base_); }
    fs::path base_;
};

TEST_F(UniqueDir, TakenNamesAreLeftAloneAndRetried) {
    fs::create_directory(base_ / ".tmpAAAAAA");
    std::ofstream(base_ / ".tmpBBBBBB") << "keep";
    // Indices: 0 = 'A', 1 = 'B', 2 = 'C'.
    Script script{{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}};
    // Passed by reference so that all draws advance one position in the script. The 18 indices
    // spell three names: the first is taken by a directory, the second by a file, the third is
    // free.
    auto made = runner::platform::create_unique_dir(base_, std::ref(script));
    ASSERT_TRUE(made.ok()) << made.error().describe();
    EXPECT_EQ(made.value(), base_ / ".tmpCCCCCC");
    EXPECT_TRUE(fs::is_empty(base_ / ".tmpAAAAAA"));
    EXPECT_EQ(read_file(base_ / ".tmpBBBBBB"), "keep");
}

TEST_F(UniqueDir, GivesUpAfterAllAttemptsFindTheirNameTaken) {
    fs::create_directory(base_ / ".tmpzzzzzz");
    unsigned calls = 0;
    auto made = runner::platform::create_unique_dir(base_, [&] {
        ++calls;
        // Indices 0 to 25 are the capitals and 26 to 51 the small letters, so 51 is 'z' and each
        // attempt draws the name planted above.
        return 25u + 26u;  // 'z'
    });
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code, std::errc::file_exists);
    EXPECT_EQ(made.error().describe(), "too many temporary files exist at path " + base_.string());
    // Six draws for each of 65536 attempts, 393216 in all; a changed attempt limit or name length
    // shows up here.
    EXPECT_EQ(calls, 6u * 65536u);
}

TEST_F(UniqueDir, OtherErrorsEndAtOnceAndRelativeBasesBecomeAbsolute) {
    // A missing parent cannot be cured by another name, so the error must come back as it is and
    // not as the "too many" one.
    auto missing = runner::platform::create_unique_dir(base_ / "no-such-dir", [] { return 0u; });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    const fs::path cwd = fs::current_path();
    fs::current_path(base_);
    auto relative = runner::platform::create_unique_dir(".", [] { return 3u; });
    // The working directory belongs to the whole process, so it is put back before the fatal check
    // below, which could leave the test early.
    fs::current_path(cwd);
    ASSERT_TRUE(relative.ok());
    EXPECT_TRUE(relative.value().is_absolute());
    EXPECT_TRUE(fs::is_directory(base_ / ".tmpDDDDDD"));
}

}  // namespace
}  // namespace vell_testing
