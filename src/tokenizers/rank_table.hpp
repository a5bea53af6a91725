// The mergeable ranks of one BPE encoding: byte string -> rank, read from the text form
// ("<base64 token> <rank>" per line).
//
// BPE merging asks for many short strings, most of which are not tokens, and is bound by memory
// latency. So the table is split by length: strings of 1 and 2 bytes are direct arrays, 3 and 4
// bytes a compact hash table (about 1 MiB, stays in the CPU cache), longer ones a hash table of
// 16-byte slots behind a Bloom filter that answers most misses from the cache.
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
    // Fails with a description of the first malformed line, a duplicate token or rank, or a
    // missing single byte (BPE needs every byte to be a token of its own).
    static std::expected<RankTable, std::string> parse(std::string_view text);

    uint32_t rank(const uint8_t* p, std::size_t n) const noexcept {
        if (n <= 2) return n == 2 ? pairs_[p[0] | (p[1] << 8)] : n == 1 ? singles_[p[0]] : kNoRank;
        if (n <= 4) return short_rank(p, n);
        return long_rank(p, n);
    }
    // The token bytes of a rank (empty for an unknown rank).
    std::string_view token(uint32_t rank) const noexcept;

private:
    struct ShortSlot {
        uint32_t key;   // the 3 or 4 bytes, little-endian, zero-padded
        uint32_t info;  // length << 28 | rank; 0: empty slot
    };
    struct LongSlot {
        uint64_t head;  // the first 8 bytes, little-endian, zero-padded
        uint32_t rank;
        uint32_t info;  // length << 8 | 8-bit tag from the hash; 0: empty slot
    };
    struct Span {
        uint32_t offset;
        uint32_t length;
    };

    static uint32_t short_key(const uint8_t* p, std::size_t n) noexcept {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | (n == 4 ? uint32_t(p[3]) << 24 : 0);
    }
    static uint32_t short_hash(uint32_t key, std::size_t n) noexcept {
        return uint32_t(((uint64_t(key) << 1 | (n & 1)) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    uint32_t short_rank(const uint8_t* p, std::size_t n) const noexcept {
        const uint32_t key = short_key(p, n);
        for (uint32_t i = short_hash(key, n) & short_mask_;; i = (i + 1) & short_mask_) {
            const ShortSlot s = short_[i];
            if (s.info == 0) return kNoRank;
            if (s.key == key && (s.info >> 28) == n) return s.info & 0x0FFFFFFF;
        }
    }

    static uint64_t head_of(const uint8_t* p, std::size_t n) noexcept {
        uint64_t h = 0;
        if (n >= 8) {
            std::memcpy(&h, p, 8);
        } else {  // 5 to 7 bytes: two overlapping 4-byte loads
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + n - 4, 4);
            h = uint64_t(a) | uint64_t(b >> (8 * (8 - n))) << 32;
        }
        return h;
    }
    static uint64_t mix(uint64_t x) noexcept {
        const unsigned __int128 m = (unsigned __int128)x * 0x9FB21C651E98DF25ull;
        return uint64_t(m) ^ uint64_t(m >> 64);
    }
    static uint64_t long_hash(uint64_t head, const uint8_t* p, std::size_t n) noexcept {
        uint64_t h = mix(head ^ (n * 0x9E3779B97F4A7C15ull));
        for (std::size_t i = 8; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            h = mix(h ^ v);
        }
        if (n > 8 && n % 8 != 0) {
            uint64_t v;
            std::memcpy(&v, p + n - 8, 8);
            h = mix(h ^ v);
        }
        return h;
    }
    uint32_t long_rank(const uint8_t* p, std::size_t n) const noexcept {
        const uint64_t head = head_of(p, n);
        const uint64_t h = long_hash(head, p, n);
        // Most strings that merging asks about are not tokens: two bits of one filter word.
        const uint64_t bits = (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63));
        if ((filter_[(h >> 40) & filter_mask_] & bits) != bits) return kNoRank;
        const uint32_t info = uint32_t(n) << 8 | uint32_t(h >> 32 & 0xFF);
        for (std::size_t i = (h >> 12) & long_mask_;; i = (i + 1) & long_mask_) {
            const LongSlot& s = long_[i];
            if (s.info == 0) return kNoRank;
            if (s.info == info && s.head == head &&
                (n <= 8 || std::memcmp(bytes_.data() + by_rank_[s.rank].offset + 8, p + 8, n - 8) == 0))
                return s.rank;
        }
    }

    std::string bytes_;          // all tokens back to back
    std::vector<Span> by_rank_;  // indexed by rank
    uint32_t singles_[256];
    std::vector<uint32_t> pairs_;  // indexed by the two bytes
    std::vector<ShortSlot> short_;
    uint32_t short_mask_ = 0;
    std::vector<LongSlot> long_;
    std::size_t long_mask_ = 0;
    std::vector<uint64_t> filter_;  // blocked Bloom filter over the tokens of 5 bytes or more
    std::size_t filter_mask_ = 0;
};

}  // namespace corvane::tokenizers
