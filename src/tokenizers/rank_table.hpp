// The mergeable ranks of one BPE encoding: byte string -> rank, read from the text form
// ("<base64 token> <rank>" per line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tokenizers {

inline constexpr uint32_t kNoRank = UINT32_MAX;

class RankTable {
public:
    // Fails with a description of the first malformed line, a duplicate token or a missing
    // single byte (BPE needs every byte to be a token of its own).
    static std::expected<RankTable, std::string> parse(std::string_view text);

    uint32_t rank(const uint8_t* p, std::size_t n) const noexcept {
        if (n <= 2) return n == 2 ? pairs_[p[0] | (p[1] << 8)] : n == 1 ? singles_[p[0]] : kNoRank;
        uint64_t k0, k1;
        load_key(p, n, k0, k1);
        const uint64_t h = hash(k0, k1, p, n);
        // Most strings that merging asks about are not tokens. The filter (a few hundred KiB)
        // stays in the CPU cache and answers most of them without touching the large table.
        const uint64_t bits = (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63));
        if ((filter_[(h >> 40) & filter_mask_] & bits) != bits) return kNoRank;
        const uint32_t tag = uint32_t(h >> 32) | 1;
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.tag == 0) return kNoRank;
            // Tokens of up to 16 bytes are compared inside the slot: one cache line per lookup.
            if (s.tag == tag && s.k0 == k0 && s.k1 == k1 && s.length == n &&
                (n <= 16 || std::memcmp(bytes_.data() + s.offset + 16, p + 16, n - 16) == 0))
                return s.rank;
        }
    }
    // The token bytes of a rank (empty for an unknown rank).
    std::string_view token(uint32_t rank) const noexcept;

    // The first 16 bytes of a key, zero-padded.
    static void load_key(const uint8_t* p, std::size_t n, uint64_t& k0, uint64_t& k1) noexcept {
        k0 = k1 = 0;
        if (n >= 16) {
            std::memcpy(&k0, p, 8);
            std::memcpy(&k1, p + 8, 8);
        } else if (n > 8) {
            std::memcpy(&k0, p, 8);
            std::memcpy(&k1, p + n - 8, 8);
            k1 >>= 8 * (16 - n);  // drop the bytes shared with k0
        } else if (n == 8) {
            std::memcpy(&k0, p, 8);
        } else if (n > 4) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + n - 4, 4);
            k0 = uint64_t(a) | (uint64_t(b >> (8 * (8 - n))) << 32);
        } else {
            for (std::size_t i = 0; i < n; ++i) k0 |= uint64_t(p[i]) << (8 * i);
        }
    }
    static uint64_t hash(uint64_t k0, uint64_t k1, const uint8_t* p, std::size_t n) noexcept {
        uint64_t h = mix(k0 ^ (n * 0x9E3779B97F4A7C15ull)) ^ mix(k1 ^ 0xC2B2AE3D27D4EB4Full);
        for (std::size_t i = 16; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            h = mix(h ^ v);
        }
        if (n > 16 && n % 8 != 0) {
            uint64_t v;
            std::memcpy(&v, p + n - 8, 8);
            h = mix(h ^ v);
        }
        return h;
    }

private:
    struct Slot {
        uint64_t k0, k1;  // the first 16 bytes, zero-padded
        uint32_t tag;     // high half of the hash with the low bit set; 0: empty slot
        uint32_t rank;
        uint32_t offset;
        uint32_t length;
    };
    struct Span {
        uint32_t offset;
        uint32_t length;
    };
    static uint64_t mix(uint64_t x) noexcept {
        const unsigned __int128 m = (unsigned __int128)x * 0x9FB21C651E98DF25ull;
        return uint64_t(m) ^ uint64_t(m >> 64);
    }

    std::string bytes_;           // all tokens back to back
    std::vector<Slot> slots_;
    std::vector<Span> by_rank_;   // indexed by rank
    std::size_t mask_ = 0;
    std::vector<uint64_t> filter_;  // blocked Bloom filter over the tokens of 3 bytes or more
    std::size_t filter_mask_ = 0;
    std::vector<uint32_t> pairs_;   // ranks of the 2-byte strings, indexed by their bytes
    uint32_t singles_[256];
};

}  // namespace corvane::tokenizers
