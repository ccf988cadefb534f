#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runner/registry.hpp"

namespace runner {

// SipHash-c-d (Aumasson and Bernstein) over a byte stream fed in pieces,
// with the two 64-bit key halves. The digest of a stream does not depend on
// how it was split into writes.
template <unsigned CompressionRounds, unsigned FinalizationRounds>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(std::string_view bytes) {
        for (const char c : bytes) write_byte(static_cast<std::uint8_t>(c));
    }
    void write_byte(std::uint8_t byte) {
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
        ++length_;
        if (++tail_len_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    // The value as 8 bytes, least significant first.
    void write_u64_le(std::uint64_t value) {
        for (unsigned i = 0; i < 8; ++i) write_byte(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    std::uint64_t finish() const {
        SipHasher copy = *this;
        const std::uint64_t last = copy.tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
        copy.compress(last);
        copy.v2_ ^= 0xff;
        for (unsigned i = 0; i < FinalizationRounds; ++i) copy.round();
        return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, unsigned b) { return (x << b) | (x >> (64 - b)); }

    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t block) {
        v3_ ^= block;
        for (unsigned i = 0; i < CompressionRounds; ++i) round();
        v0_ ^= block;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    unsigned tail_len_ = 0;
    std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// A selected test with its sequence number in the selection.
struct NumberedTest {
    std::size_t test_id = 0;
    TestDescriptor desc;
};

// Reorders `tests` reproducibly: the same seed and the same names in the
// same order always give the same order. The names' digest (SipHash-1-3, key
// 0) covers the count as u64 LE, then per test u64 LE 2, the name's bytes,
// the byte 0xFF and u64 LE 0. From state = seed, step i (0 <= i < n) sets
// state = SipHash-1-3(state LE ++ digest LE) and swaps i with
// i + state mod (n - i).
void seeded_shuffle(std::uint64_t seed, std::vector<TestDescriptor>& tests);
void seeded_shuffle(std::uint64_t seed, std::vector<NumberedTest>& tests);

}  // namespace runner
