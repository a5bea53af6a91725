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
        const uint64_t h = hash(p, n);
        const uint32_t tag = uint32_t(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.length == 0) return kNoRank;
            if (s.tag == tag && s.length == n && std::memcmp(bytes_.data() + s.offset, p, n) == 0)
                return s.rank;
        }
    }
    // The token bytes of a rank (empty for an unknown rank).
    std::string_view token(uint32_t rank) const noexcept;
    std::size_t size() const noexcept { return by_rank_.size(); }

    static uint64_t hash(const uint8_t* p, std::size_t n) noexcept {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
        while (n > 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            h = mix(h ^ v);
            p += 8;
            n -= 8;
        }
        uint64_t v;
        if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + n - 4, 4);
            v = uint64_t(a) | (uint64_t(b) << 32);
        } else if (n > 0) {
            v = uint64_t(p[0]) | (uint64_t(p[n / 2]) << 8) | (uint64_t(p[n - 1]) << 16);
        } else {
            v = 0;
        }
        return mix(h ^ v);
    }

private:
    struct Slot {
        uint32_t offset;
        uint32_t length;  // 0: empty slot
        uint32_t rank;
        uint32_t tag;     // high half of the hash, checked before the bytes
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
};

}  // namespace corvane::tokenizers
