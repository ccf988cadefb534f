/*
 * Runs select_tests over one fixed table of five entries and compares the names and ignore flags
 * that come back, in order. The scenarios are rows of a parameterized suite, each pairing a
 * configuration with its expected result, and a separate test covers fields those pairs leave out.
 * The table is constant and select_tests hands back copies, so one case cannot disturb another.
 */
#include "runner/select.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace runner {
namespace {

TestDescriptor entry(std::string name, bool ignore = false, bool should_panic = false) {
    TestDescriptor d;
    d.name = std::move(name);
    d.ignore = ignore;
    if (should_panic) d.should_panic.mode = ShouldPanic::Mode::Yes;
    d.source_path = "runner/select_test.cpp";
    d.start_line = 7;
    return d;
}

// The order matters: expected lists follow it, and the last test relies on index 3 being gamma and
// index 4 being panics. The names overlap on purpose of matching: alpha_beta contains both alpha
// and beta, so substring and exact matching give different results.
const std::vector<TestDescriptor>& entries() {
    static const std::vector<TestDescriptor> table = {
        entry("alpha"), entry("alpha_beta"), entry("beta"), entry("gamma", /*ignore=*/true),
        entry("panics", false, /*should_panic=*/true),
    };
    return table;
}

struct SelectCase {
    const char* label;
    RunConfig config;
    std::vector<std::pair<std::string, bool>> expected;  // (name, ignore) in order
};

// Takes a plain function pointer, so the lambdas passed in must capture nothing. Starting from a
// default RunConfig lets a row state just the settings it changes.
RunConfig with(void (*edit)(RunConfig&)) {
    RunConfig c;
    edit(c);
    return c;
}

class SelectTests : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectTests, KeepsTheExpectedEntriesInRegistryOrder) {
    const SelectCase& c = GetParam();
    std::vector<std::pair<std::string, bool>> got;
    for (const TestDescriptor& d : select_tests(c.config, entries())) got.emplace_back(d.name, d.ignore);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectTests,
    testing::Values(
        SelectCase{"no_filter_keeps_all", RunConfig{},
                   {{"alpha", false}, {"alpha_beta", false}, {"beta", false}, {"gamma", true}, {"panics", false}}},
        SelectCase{"substring_filter", with([](RunConfig& c) { c.filters = {"alpha"}; }),
                   {{"alpha", false}, {"alpha_beta", false}}},
        SelectCase{"filter_inside_name", with([](RunConfig& c) { c.filters = {"ha_b"}; }), {{"alpha_beta", false}}},
        SelectCase{"exact_filter_whole_name",
                   with([](RunConfig& c) {
                       c.filters = {"alpha"};
                       c.exact = true;
                   }),
                   {{"alpha", false}}},
        SelectCase{"exact_filter_part_of_name_matches_nothing",
                   with([](RunConfig& c) {
                       // "alph" is part of alpha and alpha_beta but equals neither, so exact
                       // matching leaves nothing where substring matching would keep two.
                       c.filters = {"alph"};
                       c.exact = true;
                   }),
                   {}},
        SelectCase{"filters_union_in_registry_order", with([](RunConfig& c) { c.filters = {"gamma", "beta"}; }),
                   {{"alpha_beta", false}, {"beta", false}, {"gamma", true}}},
        SelectCase{"filter_matching_nothing", with([](RunConfig& c) { c.filters = {"zeta"}; }), {}},
        SelectCase{"skip_substring", with([](RunConfig& c) { c.skip = {"beta"}; }),
                   {{"alpha", false}, {"gamma", true}, {"panics", false}}},
        SelectCase{"skip_wins_over_filter",
                   with([](RunConfig& c) {
                       // The filter alone keeps alpha and alpha_beta; the skip then removes
                       // alpha_beta because it contains "beta".
                       c.filters = {"alpha"};
                       c.skip = {"beta"};
                   }),
                   {{"alpha", false}}},
        SelectCase{"exact_skip_whole_name_only",
                   with([](RunConfig& c) {
                       // As a substring this skip would also remove alpha_beta.
                       c.skip = {"alpha"};
                       c.exact = true;
                   }),
                   {{"alpha_beta", false}, {"beta", false}, {"gamma", true}, {"panics", false}}},
        SelectCase{"several_skips", with([](RunConfig& c) { c.skip = {"gamma", "panics"}; }),
                   {{"alpha", false}, {"alpha_beta", false}, {"beta", false}}},
        SelectCase{"exclude_should_panic", with([](RunConfig& c) { c.exclude_should_panic = true; }),
                   {{"alpha", false}, {"alpha_beta", false}, {"beta", false}, {"gamma", true}}},
        SelectCase{"ignored_only_keeps_and_clears", with([](RunConfig& c) { c.ignored_mode = IgnoredMode::Only; }),
                   {{"gamma", false}}},
        SelectCase{"ignored_only_after_filter",
                   with([](RunConfig& c) {
                       // The filter leaves alpha and alpha_beta, neither of them ignored, so Only
                       // drops both. The one ignored entry, gamma, has already failed the filter.
                       c.ignored_mode = IgnoredMode::Only;
                       c.filters = {"alpha"};
                   }),
                   {}},
        SelectCase{"ignored_yes_clears_all", with([](RunConfig& c) { c.ignored_mode = IgnoredMode::Yes; }),
                   {{"alpha", false}, {"alpha_beta", false}, {"beta", false}, {"gamma", false}, {"panics", false}}}),
    [](const testing::TestParamInfo<SelectCase>& row) { return std::string(row.param.label); });

TEST(SelectTests, KeepsEveryOtherFieldOfTheEntry) {
    RunConfig config;
    config.ignored_mode = IgnoredMode::Yes;
    const auto selected = select_tests(config, entries());
    // Stops the test here on a wrong size, since the checks below index up to 4.
    ASSERT_EQ(selected.size(), entries().size());
    EXPECT_EQ(selected[4].should_panic.mode, ShouldPanic::Mode::Yes);
    EXPECT_EQ(selected[3].source_path, "runner/select_test.cpp");
    EXPECT_EQ(selected[3].start_line, 7U);
}

}  // namespace
}  // namespace runner
