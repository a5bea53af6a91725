#include "tokenizers/bpe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "tokenizers/pretokenizer.hpp"
#include "tokenizers/rank_table.hpp"

// The rank tables, embedded by bpe_blobs.S.
extern "C" {
extern const char corvane_bpe_o200k_base_begin[], corvane_bpe_o200k_base_end[];
extern const char corvane_bpe_cl100k_base_begin[], corvane_bpe_cl100k_base_end[];
extern const char corvane_bpe_p50k_base_begin[], corvane_bpe_p50k_base_end[];
extern const char corvane_bpe_r50k_base_begin[], corvane_bpe_r50k_base_end[];
}

namespace corvane::tokenizers {
namespace {

struct EncodingInfo {
    std::string_view name;
    PieceRule rule;
    const char* begin;
    const char* end;
    std::vector<BpeEncoding::Special> specials;
};

const EncodingInfo& info(EncodingId id) {
    static const std::array<EncodingInfo, 5> infos = {{
        {"o200k_base", PieceRule::O200k, corvane_bpe_o200k_base_begin, corvane_bpe_o200k_base_end,
         {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}},
        {"cl100k_base", PieceRule::Cl100k, corvane_bpe_cl100k_base_begin, corvane_bpe_cl100k_base_end,
         {{"<|endoftext|>", 100257},
          {"<|fim_prefix|>", 100258},
          {"<|fim_middle|>", 100259},
          {"<|fim_suffix|>", 100260},
          {"<|endofprompt|>", 100276}}},
        {"p50k_base", PieceRule::Gpt2, corvane_bpe_p50k_base_begin, corvane_bpe_p50k_base_end,
         {{"<|endoftext|>", 50256}}},
        {"p50k_edit", PieceRule::Gpt2, corvane_bpe_p50k_base_begin, corvane_bpe_p50k_base_end,
         {{"<|endoftext|>", 50256}, {"<|fim_prefix|>", 50281}, {"<|fim_middle|>", 50282}, {"<|fim_suffix|>", 50283}}},
        {"r50k_base", PieceRule::Gpt2, corvane_bpe_r50k_base_begin, corvane_bpe_r50k_base_end,
         {{"<|endoftext|>", 50256}}},
    }};
    return infos[std::size_t(id)];
}

// Pieces up to this many bytes merge with a linear scan per step (the common case); longer ones
// use a heap so that a long run of letters or symbols stays O(n log n).
constexpr std::size_t kShortPiece = 48;

// Byte-pair merging of one piece: repeatedly merge the adjacent pair whose concatenation has the
// lowest rank (the leftmost of equal ranks) until no pair is a token. Calls out(begin, end) for
// each resulting token, left to right.
template <class Out>
void merge_short(const RankTable& ranks, const uint8_t* piece, std::size_t n, Out&& out) {
    struct Part {
        uint32_t start;
        uint32_t rank;  // rank of this part joined with the next one
    };
    Part parts[kShortPiece + 1];
    std::size_t count = n + 1;  // n parts plus the end sentinel
    for (std::size_t i = 0; i + 1 < n; ++i) parts[i] = {uint32_t(i), ranks.rank(piece + i, 2)};
    parts[n - 1] = {uint32_t(n - 1), kNoRank};
    parts[n] = {uint32_t(n), kNoRank};
    auto pair_rank = [&](std::size_t i) {
        // parts i and i+1 joined: bytes [start_i, start_{i+2}).
        if (i + 2 >= count) return kNoRank;
        return ranks.rank(piece + parts[i].start, parts[i + 2].start - parts[i].start);
    };
    for (;;) {
        uint32_t best = kNoRank;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < count; ++i)
            if (parts[i].rank < best) {
                best = parts[i].rank;
                at = i;
            }
        if (best == kNoRank) break;
        // Join parts `at` and `at+1`.
        std::memmove(&parts[at + 1], &parts[at + 2], (count - at - 2) * sizeof(Part));
        --count;
        parts[at].rank = pair_rank(at);
        if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) out(piece + parts[i].start, piece + parts[i + 1].start);
}

// Scratch space of merge_long, kept per thread so long pieces do not allocate each time.
struct LongScratch {
    std::vector<uint32_t> next, prev, pair;
    std::vector<uint64_t> heap;  // (rank << 32 | start): the lowest rank, then the leftmost
};

template <class Out>
void merge_long(const RankTable& ranks, const uint8_t* piece, std::size_t n, Out&& out) {
    thread_local LongScratch scratch;
    auto& next = scratch.next;
    auto& prev = scratch.prev;
    auto& pair = scratch.pair;  // rank of the part starting here joined with the next; kNoRank: none
    auto& heap = scratch.heap;
    // Parts form a linked list over byte offsets; a part starting at i ends at next[i]. A
    // removed part has pair[i] == kGone.
    constexpr uint32_t kGone = kNoRank - 1;
    next.resize(n);
    prev.resize(n);
    pair.resize(n);
    heap.clear();
    for (uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i - 1;  // unused for i == 0
    }
    auto join_rank = [&](uint32_t i) {
        const uint32_t j = next[i];
        if (j >= n) return kNoRank;
        return ranks.rank(piece + i, next[j] - i);
    };
    const auto cmp = std::greater<uint64_t>();
    for (uint32_t i = 0; i + 1 < n; ++i) {
        pair[i] = ranks.rank(piece + i, 2);
        if (pair[i] != kNoRank) heap.push_back(uint64_t(pair[i]) << 32 | i);
    }
    pair[n - 1] = kNoRank;
    std::make_heap(heap.begin(), heap.end(), cmp);
    auto push = [&](uint32_t i) {
        if (pair[i] == kNoRank) return;
        heap.push_back(uint64_t(pair[i]) << 32 | i);
        std::push_heap(heap.begin(), heap.end(), cmp);
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        const uint64_t top = heap.back();
        heap.pop_back();
        const uint32_t rank = uint32_t(top >> 32), i = uint32_t(top);
        // Stale entries: the part is gone, or its pair has grown since (a longer span never has
        // the same rank, since ranks name distinct byte strings).
        if (pair[i] != rank) continue;
        const uint32_t j = next[i];
        pair[j] = kGone;
        next[i] = next[j];
        if (next[j] < n) prev[next[j]] = i;
        pair[i] = join_rank(i);
        push(i);
        if (i > 0) {
            const uint32_t h = prev[i];
            pair[h] = join_rank(h);
            push(h);
        }
    }
    for (uint32_t i = 0; i < n; i = next[i]) out(piece + i, piece + next[i]);
    if (n > (std::size_t(1) << 16)) scratch = LongScratch{};  // do not keep a huge piece's memory
}

// Finds the first special token in [p, end): its position and index, or end.
std::pair<const char*, std::size_t> find_special(const std::vector<BpeEncoding::Special>& specials,
                                                 const char* p, const char* end) {
    for (;;) {
        const void* hit = std::memchr(p, '<', std::size_t(end - p));
        if (!hit) return {end, 0};
        const char* at = static_cast<const char*>(hit);
        if (at + 1 < end && at[1] == '|') {
            const std::string_view rest(at, std::size_t(end - at));
            for (std::size_t k = 0; k < specials.size(); ++k)
                if (rest.starts_with(specials[k].text)) return {at, k};
        }
        p = at + 1;
    }
}

struct CountSink {
    std::size_t n = 0;
    void special(uint32_t) { ++n; }
    void whole(uint32_t) { ++n; }
    template <class F>
    void merged(F&& run) {
        run([this](const uint8_t*, const uint8_t*) { ++n; });
    }
};

struct EncodeSink {
    const RankTable& ranks;
    std::vector<uint32_t> ids;
    void special(uint32_t r) { ids.push_back(r); }
    void whole(uint32_t r) { ids.push_back(r); }
    template <class F>
    void merged(F&& run) {
        run([this](const uint8_t* b, const uint8_t* e) { ids.push_back(ranks.rank(b, std::size_t(e - b))); });
    }
};

}  // namespace

std::string_view encoding_name(EncodingId id) { return info(id).name; }

BpeEncoding::BpeEncoding(EncodingId id, const RankTable* ranks)
    : id_(id), ranks_(ranks), specials_(info(id).specials) {}

BpeEncoding::~BpeEncoding() = default;

template <class Sink>
void BpeEncoding::run(std::string_view text, Sink& sink) const {
    const PieceRule rule = info(id_).rule;
    const RankTable& ranks = *ranks_;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const auto [seg_end, special] = find_special(specials_, p, end);
        const auto* q = reinterpret_cast<const uint8_t*>(p);
        const auto* qe = reinterpret_cast<const uint8_t*>(seg_end);
        while (q < qe) {
            const std::size_t n = next_piece(rule, q, qe);
            const uint32_t whole = n == 1 ? ranks.rank(q, 1) : ranks.rank(q, n);
            if (whole != kNoRank) {
                sink.whole(whole);
            } else if (n <= kShortPiece) {
                sink.merged([&](auto&& out) { merge_short(ranks, q, n, out); });
            } else {
                sink.merged([&](auto&& out) { merge_long(ranks, q, n, out); });
            }
            q += n;
        }
        if (seg_end == end) break;
        sink.special(specials_[special].rank);
        p = seg_end + specials_[special].text.size();
    }
}

std::size_t BpeEncoding::count(std::string_view text) const {
    CountSink sink;
    run(text, sink);
    return sink.n;
}

std::vector<uint32_t> BpeEncoding::encode(std::string_view text) const {
    const RankTable& ranks = *ranks_;
    EncodeSink sink{ranks, {}};
    run(text, sink);
    return std::move(sink.ids);
}

std::size_t BpeEncoding::piece_tokens(const uint8_t* q, std::size_t n) const {
    const RankTable& ranks = *ranks_;
    if (ranks.rank(q, n) != kNoRank) return 1;
    std::size_t tokens = 0;
    auto out = [&](const uint8_t*, const uint8_t*) { ++tokens; };
    if (n <= kShortPiece) merge_short(ranks, q, n, out);
    else merge_long(ranks, q, n, out);
    return tokens;
}

SuffixCounts BpeEncoding::suffix_counts(std::string_view text) const {
    SuffixCounts sc;
    sc.encoding_ = this;
    sc.text_ = text;
    std::vector<std::size_t> tokens;  // of each piece, parallel to starts_
    const PieceRule rule = info(id_).rule;
    const char* const base = text.data();
    const char* p = base;
    const char* const end = base + text.size();
    while (p < end) {
        const auto [seg_end, special] = find_special(specials_, p, end);
        const auto* q = reinterpret_cast<const uint8_t*>(p);
        const auto* qe = reinterpret_cast<const uint8_t*>(seg_end);
        while (q < qe) {
            const std::size_t n = next_piece(rule, q, qe);
            sc.starts_.push_back(std::size_t(reinterpret_cast<const char*>(q) - base));
            tokens.push_back(piece_tokens(q, n));
            q += n;
        }
        if (seg_end == end) break;
        const std::size_t at = std::size_t(seg_end - base);
        sc.starts_.push_back(at);
        tokens.push_back(1);
        sc.specials_.push_back(at);
        sc.specials_.push_back(at + specials_[special].text.size());
        p = seg_end + specials_[special].text.size();
    }
    sc.starts_.push_back(text.size());
    sc.suffix_.assign(sc.starts_.size(), 0);
    for (std::size_t i = tokens.size(); i-- > 0;) sc.suffix_[i] = sc.suffix_[i + 1] + tokens[i];
    return sc;
}

std::size_t SuffixCounts::count_from(std::size_t start) const {
    if (start >= text_.size()) return 0;
    auto at = std::lower_bound(starts_.begin(), starts_.end(), start);
    if (*at == start) return suffix_[std::size_t(at - starts_.begin())];
    // Inside a special token's text the suffix reads differently: count it whole.
    auto sp = std::upper_bound(specials_.begin(), specials_.end(), start);
    if ((sp - specials_.begin()) % 2 == 1) return encoding_->count(text_.substr(start));
    // The segment runs to the next special token (or the end), which is a shared piece start.
    const std::size_t seg_end = sp == specials_.end() ? text_.size() : *sp;
    const PieceRule rule = info(encoding_->id_).rule;
    const auto* base = reinterpret_cast<const uint8_t*>(text_.data());
    std::size_t pos = start, tokens = 0;
    while (pos < seg_end) {
        const std::size_t n = next_piece(rule, base + pos, base + seg_end);
        tokens += encoding_->piece_tokens(base + pos, n);
        pos += n;
        while (at != starts_.end() && *at < pos) ++at;
        if (*at == pos) return tokens + suffix_[std::size_t(at - starts_.begin())];
    }
    return tokens + suffix_[std::size_t(at - starts_.begin())];
}

std::vector<std::string_view> BpeEncoding::split(std::string_view text) const {
    std::vector<std::string_view> pieces;
    const auto* q = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = q + text.size();
    while (q < end) {
        const std::size_t n = next_piece(info(id_).rule, q, end);
        pieces.emplace_back(reinterpret_cast<const char*>(q), n);
        q += n;
    }
    return pieces;
}

std::expected<const BpeEncoding*, std::string> bpe_encoding(EncodingId id) {
    // p50k_edit shares p50k_base's table: the table is read once per blob.
    struct TableSlot {
        std::once_flag once;
        std::unique_ptr<const RankTable> table;
        std::string error;
    };
    struct Slot {
        std::once_flag once;
        std::unique_ptr<BpeEncoding> encoding;
        std::string error;
    };
    static std::array<TableSlot, 5> tables;
    static std::array<Slot, 5> slots;
    const EncodingId table_id = id == EncodingId::P50kEdit ? EncodingId::P50kBase : id;
    TableSlot& ts = tables[std::size_t(table_id)];
    std::call_once(ts.once, [&] {
        const EncodingInfo& i = info(table_id);
        auto table = RankTable::parse(std::string_view(i.begin, std::size_t(i.end - i.begin)));
        if (table)
            ts.table = std::make_unique<const RankTable>(std::move(*table));
        else
            ts.error = std::string(i.name) + ": " + table.error();
    });
    if (!ts.table) return std::unexpected(ts.error);
    Slot& slot = slots[std::size_t(id)];
    std::call_once(slot.once, [&] {
        load_character_classes();
        slot.encoding.reset(new BpeEncoding(id, ts.table.get()));
    });
    return slot.encoding.get();
}

}  // namespace corvane::tokenizers
