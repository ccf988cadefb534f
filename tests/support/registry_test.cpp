// The registry as the suite's executable sees it: its cases in name order,
// each name once, each pointing at the line and columns of its own name in
// the source. Nothing here lists the cases: a case added to the suite needs
// no edit of this file. Built for another suite (REGISTRY_TEST_OTHER_SUITE),
// it leaves out the hook chain's seven.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_paths.hpp"
#include "runner/registry.hpp"

namespace {

std::vector<std::string> source_lines(const std::string& relative) {
    std::ifstream in(std::string(kVellSourceDir) + "/" + relative);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Registry, HoldsItsCasesOnceEachInByteOrderOfTheirNames) {
    std::vector<std::string> names;
    for (const auto& d : runner::registry()) names.push_back(d.name);
    ASSERT_FALSE(names.empty());
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_LT(names[i - 1], names[i]) << "out of order or given twice at position " << i;
#ifndef REGISTRY_TEST_OTHER_SUITE
    // The seven cases the suite was built around are still among them.
    const std::set<std::string> present(names.begin(), names.end());
    for (const char* name : {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
                             "hook_check_drains_pending_message", "hook_check_no_messages_returns_empty",
                             "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
                             "session_cache_populated_on_lookup"})
        EXPECT_EQ(present.count(name), 1u) << name;
#endif
}

TEST(Registry, EntriesAreIntegrationTestsThatAreNotIgnored) {
    for (const auto& d : runner::registry()) {
        EXPECT_FALSE(d.ignore) << d.name;
        EXPECT_FALSE(d.ignore_message.has_value()) << d.name;
        EXPECT_TRUE(d.should_panic.is_no()) << d.name;
        EXPECT_EQ(d.kind, runner::TestKind::Integration) << d.name;
        EXPECT_NE(d.run, nullptr) << d.name;
    }
}

TEST(Registry, PositionsPointAtEachFunctionName) {
    for (const auto& d : runner::registry()) {
        EXPECT_TRUE(std::filesystem::path(d.source_path).is_relative()) << d.name << ": " << d.source_path;
        const auto lines = source_lines(d.source_path);
        ASSERT_GE(d.start_line, 1u) << d.name;
        ASSERT_LE(d.start_line, lines.size()) << d.name;
        EXPECT_EQ(d.end_line, d.start_line) << d.name;
        const std::string& line = lines[d.start_line - 1];
        ASSERT_GE(d.start_col, 1u);
        ASSERT_LE(d.end_col - 1, line.size()) << d.name;
        EXPECT_EQ(line.substr(d.start_col - 1, d.end_col - d.start_col), d.name) << line;
    }
}

}  // namespace
