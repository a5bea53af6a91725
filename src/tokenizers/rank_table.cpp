#include "tokenizers/rank_table.hpp"

#include <array>
#include <bit>

#include <fmt/core.h>

namespace corvane::tokenizers {
namespace {

constexpr std::array<int8_t, 256> kBase64 = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[uint8_t(alphabet[i])] = int8_t(i);
    return t;
}();

// Standard base64 with padding; appends to `out`. False on any malformed input.
bool decode_base64(std::string_view in, std::string& out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + std::size_t(k)];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return false;  // data after padding
                v[k] = kBase64[uint8_t(c)];
                if (v[k] < 0) return false;
            }
        }
        const uint32_t word = uint32_t(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(char(word >> 16));
        if (pad < 2) out.push_back(char(word >> 8));
        if (pad < 1) out.push_back(char(word));
    }
    return true;
}

}  // namespace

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
        if (!decode_base64(line.substr(0, sp), t.bytes_))
            return std::unexpected(fmt::format("line {}: bad base64", line_no));
        std::string_view digits = line.substr(sp + 1);
        if (digits.empty() || digits.size() > 9)
            return std::unexpected(fmt::format("line {}: bad rank", line_no));
        uint32_t rank = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::unexpected(fmt::format("line {}: bad rank", line_no));
            rank = rank * 10 + uint32_t(c - '0');
        }
        entries.push_back({Span{uint32_t(offset), uint32_t(t.bytes_.size() - offset)}, rank});
        max_rank = std::max(max_rank, rank);
    }
    if (entries.empty()) return std::unexpected(std::string("empty rank table"));

    const std::size_t cap = std::bit_ceil(entries.size() * 2 + 1);
    t.slots_.assign(cap, Slot{0, 0, 0, 0, 0, 0});
    t.mask_ = cap - 1;
    // About 16 filter bits per token: ~1.4% of the non-tokens pass to the table.
    const std::size_t words = std::bit_ceil(std::max<std::size_t>(entries.size() / 4, 64));
    t.filter_.assign(words, 0);
    t.filter_mask_ = words - 1;
    t.pairs_.assign(65536, kNoRank);
    std::fill(std::begin(t.singles_), std::end(t.singles_), kNoRank);
    t.by_rank_.assign(std::size_t(max_rank) + 1, Span{0, 0});
    for (const auto& [span, rank] : entries) {
        const auto* p = reinterpret_cast<const uint8_t*>(t.bytes_.data()) + span.offset;
        if (t.rank(p, span.length) != kNoRank)
            return std::unexpected(fmt::format("duplicate token of rank {}", rank));
        if (t.by_rank_[rank].length != 0) return std::unexpected(fmt::format("duplicate rank {}", rank));
        t.by_rank_[rank] = span;
        if (span.length == 1) {
            t.singles_[p[0]] = rank;
            continue;
        }
        if (span.length == 2) {
            t.pairs_[p[0] | (p[1] << 8)] = rank;
            continue;
        }
        uint64_t k0, k1;
        load_key(p, span.length, k0, k1);
        const uint64_t h = hash(k0, k1, p, span.length);
        t.filter_[(h >> 40) & t.filter_mask_] |= (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63));
        std::size_t i = h & t.mask_;
        while (t.slots_[i].tag != 0) i = (i + 1) & t.mask_;
        t.slots_[i] = Slot{k0, k1, uint32_t(h >> 32) | 1, rank, span.offset, span.length};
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
