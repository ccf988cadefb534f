/*
 * Collects test descriptors in one process-wide table and hands them out sorted by name. Registrar
 * constructors append entries; the first registry call then sorts, aborts on a duplicate and marks
 * the table sorted, so later calls skip that work.
 */
#include "runner/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace runner {
namespace {

struct Table {
    std::vector<TestDescriptor> entries;
    bool sorted = false;
};

Table& table() {
    // Built on first use, so a Registrar in another source file can append whatever order static
    // initialisers run in.
    static Table instance;
    return instance;
}

}  // namespace

TestDescriptor describe_test(const char* name, const char* file, std::uint64_t line, std::uint64_t name_col,
                             TestFn fn) {
    TestDescriptor d;
    d.name = name;
    d.source_path = file;
    d.start_line = line;
    d.end_line = line;
    d.start_col = name_col;
    // One past the last byte: a 3-byte name at column 13 ends at 16.
    d.end_col = name_col + std::strlen(name);
    d.kind = TestKind::Integration;
    d.run = fn;
    return d;
}

void apply_marker(TestDescriptor& desc, ShouldPanicMarker marker) {
    if (marker.expected == nullptr) {
        desc.should_panic = ShouldPanic{ShouldPanic::Mode::Yes, {}};
    } else {
        desc.should_panic = ShouldPanic{ShouldPanic::Mode::YesWithMessage, marker.expected};
    }
}

void apply_marker(TestDescriptor& desc, IgnoreMarker marker) {
    desc.ignore = true;
    if (marker.reason != nullptr) desc.ignore_message = marker.reason;
}

Registrar::Registrar(TestDescriptor desc) {
    table().entries.push_back(std::move(desc));
    // A new entry may be out of place, so the next registry call must sort and check again.
    table().sorted = false;
}

std::span<const TestDescriptor> registry() {
    Table& t = table();
    if (!t.sorted) {
        std::sort(t.entries.begin(), t.entries.end(),
                  [](const TestDescriptor& a, const TestDescriptor& b) { return a.name < b.name; });
        // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
        for (std::size_t i = 1; i < t.entries.size(); ++i) {
            if (t.entries[i - 1].name == t.entries[i].name) {
                std::fprintf(stderr, "duplicate test name in registry: %s\n", t.entries[i].name.c_str());
                std::abort();
            }
        }
        t.sorted = true;
    }
    return t.entries;
}

}  // namespace runner
