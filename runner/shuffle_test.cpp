/*
 * Checks the SipHash template first and then the shuffle built on it. The hash is compared with
 * published vectors for the 2-4 variant and fixed digests for the 1-3 variant, and is fed the same
 * stream in different pieces. The shuffle is compared with pinned orders and then tested for
 * repeatability, dependence on the names, agreement between its two overloads, and tiny inputs.
 */
#include "runner/shuffle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runner {
namespace {

// SipHash-2-4 with key 00 01 .. 0f over the messages 00 01 .. (n-1), for n
// from 0 to 63: the test vectors published with SipHash, as 64-bit values
// (the published byte strings read little-endian).
constexpr std::uint64_t kSipHash24Vectors[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

// Byte i has the value i. Appending one char at a time keeps the zero byte, so n = 1 gives a
// one-byte string and not an empty one.
std::string counting_bytes(std::size_t n) {
    std::string m;
    for (std::size_t i = 0; i < n; ++i) m += static_cast<char>(i);
    return m;
}

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
    // These lengths reach every tail length from 0 to 7, including the empty message and multiples
    // of eight, where the final block holds no message bytes, just the length.
    for (std::size_t n = 0; n < 64; ++n) {
        // The key bytes 00 to 0f are read as two little-endian halves, so byte 00 is the lowest
        // byte of the first half and 08 the lowest of the second.
        SipHasher24 hasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
        hasher.write(counting_bytes(n));
        EXPECT_EQ(hasher.finish(), kSipHash24Vectors[n]) << "message length " << n;
    }
}

TEST(SipHash, DigestDoesNotDependOnHowTheStreamIsSplit) {
    const std::string message = counting_bytes(37);
    SipHasher13 whole;
    whole.write(message);
    // The 37 bytes make four full blocks and a tail of five. Cuts at 0 and 37 make one of the
    // writes empty, and a cut such as 11 falls inside a block, so three pending bytes must carry
    // over to the second write.
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        SipHasher13 split;
        split.write(std::string_view(message).substr(0, cut));
        split.write(std::string_view(message).substr(cut));
        EXPECT_EQ(split.finish(), whole.finish()) << "cut at " << cut;
    }
    SipHasher13 integer;
    // The lowest byte is fed first, so this value enters the stream as 00 01 .. 07, the same bytes
    // as counting_bytes(8).
    integer.write_u64_le(0x0706050403020100ULL);
    SipHasher13 bytes;
    bytes.write(counting_bytes(8));
    EXPECT_EQ(integer.finish(), bytes.finish());
}

TEST(SipHash, OneThreeWithZeroKeys) {
    // Values of SipHash-1-3 with both keys 0, the variant the shuffle uses.
    // Golden: computed once and checked against an independent SipHash-1-3.
    struct Case {
        const char* text;
        std::uint64_t digest;
    };
    // The texts are 1, 8 and 17 bytes long: a partial block, exactly one block, and two blocks
    // with one byte left over.
    for (const Case& c : {Case{"a", 4644417185603328019ULL}, Case{"abcdefgh", 4574395652268504554ULL},
                          Case{"0123456789abcdef0", 17814194274854507048ULL}}) {
        SipHasher13 hasher;
        hasher.write(c.text);
        EXPECT_EQ(hasher.finish(), c.digest) << c.text;
    }
}

// Setting the name is enough, because seeded_shuffle reads no other field of a descriptor.
std::vector<TestDescriptor> named(const std::vector<std::string>& names) {
    std::vector<TestDescriptor> tests;
    for (const std::string& name : names) {
        TestDescriptor d;
        d.name = name;
        tests.push_back(d);
    }
    return tests;
}

std::vector<std::string> names_of(const std::vector<TestDescriptor>& tests) {
    std::vector<std::string> names;
    for (const TestDescriptor& d : tests) names.push_back(d.name);
    return names;
}

// Keep this list in alphabetical order without duplicates: one test compares it with a sorted
// result, and another uses test numbers as indices into it.
const std::vector<std::string> kSeven = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
const std::vector<std::string> kSixWithoutDelta = {"alpha", "bravo", "charlie", "echo", "foxtrot", "golf"};

struct PinnedOrder {
    // Points at one of the constant lists above instead of copying it, so the list must outlive
    // the row.
    const std::vector<std::string>* selection;
    std::uint64_t seed;
    std::vector<std::string> order;
};

TEST(SeededShuffle, GivesThePinnedOrders) {
    // Golden orders: computed once with this implementation and confirmed by
    // an independent implementation of the same procedure. Any change here
    // changes the order that a published seed reproduces.
    const PinnedOrder pinned[] = {
        {&kSeven, 0, {"charlie", "alpha", "bravo", "foxtrot", "golf", "echo", "delta"}},
        {&kSeven, 1, {"golf", "charlie", "bravo", "alpha", "foxtrot", "echo", "delta"}},
        {&kSeven, 42, {"foxtrot", "golf", "delta", "alpha", "charlie", "bravo", "echo"}},
        {&kSeven, 0xdeadbeefcafebabeULL, {"alpha", "bravo", "echo", "charlie", "delta", "golf", "foxtrot"}},
        {&kSixWithoutDelta, 0, {"golf", "bravo", "charlie", "alpha", "echo", "foxtrot"}},
        {&kSixWithoutDelta, 42, {"bravo", "alpha", "charlie", "echo", "golf", "foxtrot"}},
    };
    for (const PinnedOrder& p : pinned) {
        // The shuffle works in place, so each row starts from a fresh vector in the original
        // order.
        auto tests = named(*p.selection);
        seeded_shuffle(p.seed, tests);
        EXPECT_EQ(names_of(tests), p.order) << "seed " << p.seed << ", " << p.selection->size() << " tests";
    }
}

TEST(SeededShuffle, SameSeedAndNamesGiveTheSameOrder) {
    for (const std::uint64_t seed : {3ULL, 77ULL, 123456789ULL}) {
        auto first = named(kSeven);
        auto second = named(kSeven);
        seeded_shuffle(seed, first);
        seeded_shuffle(seed, second);
        EXPECT_EQ(names_of(first), names_of(second));
        // Sorting undoes any reordering, so equality with the alphabetical kSeven shows that no
        // name was lost or repeated.
        auto sorted = names_of(first);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, kSeven) << "a permutation of the input";
    }
}

TEST(SeededShuffle, OrderDependsOnTheSelectedNames) {
    // With delta left out the other six do not keep their relative order.
    auto seven = named(kSeven);
    auto six = named(kSixWithoutDelta);
    // The names' digest goes into every step, so leaving out one name changes all the hash inputs
    // even though the seed is the same.
    seeded_shuffle(42, seven);
    seeded_shuffle(42, six);
    auto seven_without_delta = names_of(seven);
    // The shuffle only swaps items, so "delta" is still present and the find cannot return end,
    // which erase must not be given. For seed 42 the pinned orders then start with foxtrot on this
    // side and bravo on the other.
    seven_without_delta.erase(std::find(seven_without_delta.begin(), seven_without_delta.end(), "delta"));
    EXPECT_NE(seven_without_delta, names_of(six));
}

TEST(SeededShuffle, NumberedTestsMoveWithTheirNumbers) {
    std::vector<NumberedTest> numbered;
    // The size is read before the element is added, so the numbers run from 0 to 6 and match the
    // positions in kSeven.
    for (const TestDescriptor& d : named(kSeven)) numbered.push_back({numbered.size(), d});
    auto plain = named(kSeven);
    seeded_shuffle(1, numbered);
    seeded_shuffle(1, plain);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(numbered[i].desc.name, plain[i].name);
        // The number still leads back to the item's own name, which shows that the two were moved
        // as one unit.
        EXPECT_EQ(kSeven[numbered[i].test_id], numbered[i].desc.name);
    }
}

TEST(SeededShuffle, EmptyAndSingleSelections) {
    std::vector<TestDescriptor> none;
    // With n = 0 the loop body is not entered, so there is no modulo by zero.
    seeded_shuffle(5, none);
    EXPECT_TRUE(none.empty());
    auto one = named({"only"});
    // With n = 1 the single step takes the state modulo 1, which is 0, and swaps the item with
    // itself.
    seeded_shuffle(5, one);
    EXPECT_EQ(names_of(one), std::vector<std::string>{"only"});
}

}  // namespace
}  // namespace runner
