/*
 * Reorders tests in place with a Fisher-Yates pass whose swap positions come from a chain of
 * SipHash digests. Both overloads share one template and differ only in how they reach the name,
 * so the same seed and names give the same permutation for either item type.
 */
#include "runner/shuffle.hpp"

#include <utility>

namespace runner {
namespace {

template <class Item, class NameOf>
void shuffle_by_names(std::uint64_t seed, std::vector<Item>& items, NameOf name_of) {
    const std::size_t n = items.size();
    SipHasher13 names;
    names.write_u64_le(n);
    for (const Item& item : items) {
        names.write_u64_le(2);
        names.write(name_of(item));
        names.write_byte(0xff);
        names.write_u64_le(0);
    }
    const std::uint64_t names_digest = names.finish();

    std::uint64_t state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        SipHasher13 step;
        step.write_u64_le(state);
        step.write_u64_le(names_digest);
        state = step.finish();
        // Here n - i is at least 1, so the modulo is defined and j stays within i..n-1. With n = 7
        // and i = 5, j is 5 or 6.
        const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
        using std::swap;
        swap(items[i], items[j]);
    }
}

}  // namespace

void seeded_shuffle(std::uint64_t seed, std::vector<TestDescriptor>& tests) {
    shuffle_by_names(seed, tests, [](const TestDescriptor& t) -> std::string_view { return t.name; });
}

void seeded_shuffle(std::uint64_t seed, std::vector<NumberedTest>& tests) {
    shuffle_by_names(seed, tests, [](const NumberedTest& t) -> std::string_view { return t.desc.name; });
}

}  // namespace runner
