/*
 * Builds the lookup structures from the text form in two passes. The first decodes each line into
 * one shared byte string and notes its span and rank; only then are the arrays, hash tables and
 * filter sized, from the token counts and the highest rank. The second inserts each token with the
 * same key and hash functions that rank() reads with, so the two sides must change together. The
 * first error ends the parse, and no partly filled table is returned.
 */
#include "tokenizers/rank_table.hpp"

#include <bit>

#include <fmt/core.h>

#include "core/base64.hpp"

namespace corvane::tokenizers {

std::expected<RankTable, std::string> RankTable::parse(std::string_view text) {
    RankTable t;
    t.bytes_.reserve(text.size() / 2);
    std::vector<std::pair<Span, uint32_t>> entries;
    entries.reserve(text.size() / 12);
    uint32_t max_rank = 0;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return std::unexpected(fmt::format("line {}: no rank", line_no));
        const std::size_t offset = t.bytes_.size();
        if (sp == 0 || !core::base64_decode_append(line.substr(0, sp), t.bytes_))
            return std::unexpected(fmt::format("line {}: bad base64", line_no));
        std::string_view digits = line.substr(sp + 1);
        // At most nine digits, so the value peaks at 999999999 and cannot overflow 32 bits.
        if (digits.empty() || digits.size() > 9)
            return std::unexpected(fmt::format("line {}: bad rank", line_no));
        uint32_t rank = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::unexpected(fmt::format("line {}: bad rank", line_no));
            rank = rank * 10 + uint32_t(c - '0');
        }
        if (t.bytes_.size() - offset > 1024) return std::unexpected(fmt::format("line {}: token too long", line_no));
        // An offset, not a pointer: bytes_ may still reallocate, and the finished table is moved
        // out to the caller.
        entries.push_back({Span{uint32_t(offset), uint32_t(t.bytes_.size() - offset)}, rank});
        max_rank = std::max(max_rank, rank);
    }
    if (entries.empty()) return std::unexpected(std::string("empty rank table"));
    // Bounds the size of by_rank_ and keeps ranks clear of the length that a short slot stores
    // from bit 28 up.
    if (max_rank >= (1u << 24)) return std::unexpected(fmt::format("rank {} too large", max_rank));

    std::size_t n_short = 0, n_long = 0;
    for (const auto& e : entries) {
        if (e.first.length >= 5) ++n_long;
        else if (e.first.length >= 3) ++n_short;
    }
    // Load factors of at most two thirds (short) and a half (long) keep probe runs short.
    t.short_.assign(std::bit_ceil(n_short * 3 / 2 + 16), ShortSlot{0, 0});
    // The sizes are powers of two, so a mask wraps the index, and spare slots remain to end each
    // probe: 100 short tokens ask for 166 slots and get 256.
    t.short_mask_ = uint32_t(t.short_.size() - 1);
    t.long_.assign(std::bit_ceil(n_long * 2 + 16), LongSlot{0, 0, 0});
    t.long_mask_ = t.long_.size() - 1;
    // About 16 filter bits per long token: some 1.4% of the other strings pass to the table.
    t.filter_.assign(std::bit_ceil(std::max<std::size_t>(n_long / 4, 64)), 0);
    t.filter_mask_ = t.filter_.size() - 1;
    t.pairs_.assign(65536, kNoRank);
    std::fill(std::begin(t.singles_), std::end(t.singles_), kNoRank);
    t.by_rank_.assign(std::size_t(max_rank) + 1, Span{0, 0});

    for (const auto& [span, rank] : entries) {
        const auto* p = reinterpret_cast<const uint8_t*>(t.bytes_.data()) + span.offset;
        const std::size_t n = span.length;
        if (t.by_rank_[rank].length != 0) return std::unexpected(fmt::format("duplicate rank {}", rank));
        // This lookup reads the tables as filled so far, so they must be allocated before the loop
        // starts.
        if (t.rank(p, n) != kNoRank) return std::unexpected(fmt::format("duplicate token of rank {}", rank));
        t.by_rank_[rank] = span;
        if (n == 1) {
            t.singles_[p[0]] = rank;
        } else if (n == 2) {
            t.pairs_[p[0] | (p[1] << 8)] = rank;
        } else if (n <= 4) {
            const uint32_t key = short_key(p, n);
            uint32_t i = short_hash(key, n) & t.short_mask_;
            while (t.short_[i].info != 0) i = (i + 1) & t.short_mask_;
            // A 3-byte token of rank 5 gives info 0x30000005; the length keeps info nonzero even
            // for rank 0.
            t.short_[i] = ShortSlot{key, uint32_t(n) << 28 | rank};
        } else {
            const uint64_t head = head_of(p, n);
            const uint64_t h = long_hash(head, p, n);
            // The low 12 hash bits choose two bits of the word; the word, slot and tag come from
            // higher bits, exactly as in long_rank().
            t.filter_[(h >> 40) & t.filter_mask_] |= (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63));
            std::size_t i = (h >> 12) & t.long_mask_;
            while (t.long_[i].info != 0) i = (i + 1) & t.long_mask_;
            t.long_[i] = LongSlot{head, rank, uint32_t(n) << 8 | uint32_t(h >> 32 & 0xFF)};
        }
    }
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = uint8_t(b);
        if (t.rank(&byte, 1) == kNoRank) return std::unexpected(fmt::format("byte {} has no rank", b));
    }
    return t;
}

std::string_view RankTable::token(uint32_t rank) const noexcept {
    if (rank >= by_rank_.size()) return {};
    const Span s = by_rank_[rank];
    return std::string_view(bytes_).substr(s.offset, s.length);
}

}  // namespace corvane::tokenizers
