/*
 * Narrows a registry span down to the tests a configuration asks for and returns copies, so the
 * caller's entries keep their own flags. An entry has to pass the name filters, the skip filters
 * and the should-panic check in turn, and the first one it fails drops it. The ignored mode sees
 * just the survivors.
 */
#include "runner/select.hpp"

#include <algorithm>
#include <string_view>

namespace runner {
namespace {

bool matches_any(const std::vector<std::string>& patterns, std::string_view name, bool exact) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
    });
}

}  // namespace

std::vector<TestDescriptor> select_tests(const RunConfig& config, std::span<const TestDescriptor> entries) {
    std::vector<TestDescriptor> selected;
    selected.reserve(entries.size());
    for (const TestDescriptor& entry : entries) {
        // The emptiness check is needed because matches_any returns false for an empty list, which
        // would drop every entry.
        if (!config.filters.empty() && !matches_any(config.filters, entry.name, config.exact)) continue;
        if (!config.skip.empty() && matches_any(config.skip, entry.name, config.exact)) continue;
        if (config.exclude_should_panic && !entry.should_panic.is_no()) continue;
        switch (config.ignored_mode) {
            case IgnoredMode::Yes:
                selected.push_back(entry);
                selected.back().ignore = false;
                break;
            case IgnoredMode::Only:
                if (entry.ignore) {
                    selected.push_back(entry);
                    selected.back().ignore = false;
                }
                break;
            case IgnoredMode::No:
                selected.push_back(entry);
                break;
        }
    }
    return selected;
}

}  // namespace runner
