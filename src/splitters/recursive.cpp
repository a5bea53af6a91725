/*
 * Cuts text into chunks of about chunk_size_ bytes, preferring the earliest separator in the list
 * that occurs. split_range merges small neighbouring pieces, calls itself with the later
 * separators for a piece that is too long, and turns to window_cut when no separator is left.
 * Overlap is added after merging, or by window_cut as it goes, and a flag per chunk keeps it from
 * being added twice. The other split methods build on split_spans and differ in copying the
 * ranges, dropping blank chunks or making documents.
 */
#include "splitters/recursive.hpp"

#include <algorithm>

namespace corvane::splitters {
namespace {

std::size_t clamp_size(std::size_t chunk_size) { return std::max<std::size_t>(chunk_size, 1); }
// Keeps the overlap below the size, so windows advance by at least 1: size 100 with overlap 200
// gives 99, and size 0 gives 0.
std::size_t clamp_overlap(std::size_t chunk_size, std::size_t overlap) {
    return std::min(overlap, clamp_size(chunk_size) - 1);
}

}  // namespace

RecursiveCharacterSplitter::RecursiveCharacterSplitter(std::size_t chunk_size, std::size_t chunk_overlap)
    : RecursiveCharacterSplitter({"\n\n", "\n", " ", ""}, chunk_size, chunk_overlap) {}

RecursiveCharacterSplitter::RecursiveCharacterSplitter(std::vector<std::string> separators, std::size_t chunk_size,
                                                       std::size_t chunk_overlap)
    : separators_(std::move(separators)),
      chunk_size_(clamp_size(chunk_size)),
      chunk_overlap_(clamp_overlap(chunk_size, chunk_overlap)) {}

RecursiveCharacterSplitter RecursiveCharacterSplitter::for_language(Language language, std::size_t chunk_size,
                                                                    std::size_t chunk_overlap) {
    auto seps = language_separators(language);
    return RecursiveCharacterSplitter(std::vector<std::string>(seps.begin(), seps.end()), chunk_size, chunk_overlap);
}

// Every chunk is a contiguous range of the text: pieces are consecutive slices, a merged chunk is
// a run of consecutive pieces, and an overlap prefix is the tail of the chunk right before it. So
// the whole cut works on offsets and copies text only for the result.
void RecursiveCharacterSplitter::window_cut(std::string_view text, Span range, std::vector<Span>& out) const {
    const std::size_t step = std::max<std::size_t>(chunk_size_ - chunk_overlap_, 1);
    std::size_t start = range.begin;
    for (;;) {
        // A window whose end falls inside a character ends after it, so no window is empty.
        const std::size_t end = boundary_at_or_after(text.substr(0, range.end), std::min(start + chunk_size_, range.end));
        out.push_back({start, end});
        // Size 10 and overlap 3 on 24 ASCII bytes give step 7 and the windows 0–10, 7–17 and
        // 14–24. Stopping here prevents a fourth, 21–24, that would hold nothing but overlap.
        if (end >= range.end) return;
        // The start moves forward to a character boundary too, which can make the overlap a little
        // shorter than asked.
        start = boundary_at_or_after(text.substr(0, range.end), start + step);
        if (start >= range.end) return;
    }
}

void RecursiveCharacterSplitter::split_range(std::string_view text, Span range, std::size_t first,
                                             std::vector<Span>& out) const {
    const std::size_t length = range.end - range.begin;
    if (length <= chunk_size_) {
        out.push_back(range);
        return;
    }
    // Find the first separator from `first` on that occurs in the range.
    const std::string_view body = text.substr(range.begin, length);
    std::size_t at = std::string_view::npos;
    // Separators that do not occur are skipped. An empty one ends the search, so entries listed
    // after it are not used.
    while (first < separators_.size() && !separators_[first].empty()) {
        at = body.find(separators_[first]);
        if (at != std::string_view::npos) break;
        ++first;
    }
    // Also taken when the list runs out without an empty separator.
    if (first >= separators_.size() || separators_[first].empty()) {
        window_cut(text, range, out);
        return;
    }
    const std::string_view sep = separators_[first];

    // Merge the pieces; `nested` marks chunks of a nested cut that already carry their overlap.
    std::vector<Span> emitted;
    std::vector<bool> nested;
    std::size_t pending_begin = range.begin, pending_end = range.begin;
    auto take_piece = [&](std::size_t pb, std::size_t pe) {
        // With chunk_size_ 10 and pieces of 4, 5 and 6 bytes, the pending run grows to 9; the
        // third piece would make 15, so 0–9 is emitted and the run restarts at 9.
        if (pending_end > pending_begin && (pending_end - pending_begin) + (pe - pb) > chunk_size_) {
            emitted.push_back({pending_begin, pending_end});
            nested.push_back(false);
            pending_begin = pending_end = pb;
        }
        if (pe - pb > chunk_size_) {
            std::vector<Span> inner;
            // The pending run was flushed above, since an oversized piece passes the limit with
            // it, so order is kept. Pieces after the first begin with the current separator;
            // searching for it again would yield the same piece and recurse without end, hence
            // first + 1.
            split_range(text, {pb, pe}, first + 1, inner);
            for (std::size_t k = 0; k < inner.size(); ++k) {
                emitted.push_back(inner[k]);
                // The first inner chunk has no overlap yet; it takes its prefix below from the
                // chunk before the piece.
                nested.push_back(k > 0);
            }
            pending_begin = pending_end = pe;
        } else {
            if (pending_end == pending_begin) pending_begin = pb;
            pending_end = pe;
        }
    };
    // Pieces: the text before the first separator, then each separator with the text after it.
    std::size_t piece_begin = range.begin;
    while (at != std::string_view::npos) {
        const std::size_t abs = range.begin + at;
        // When the range opens with the separator, this first piece is empty and adds nothing.
        take_piece(piece_begin, abs);
        piece_begin = abs;
        // Matches do not overlap: "\n\n\n" holds "\n\n" once.
        at = body.find(sep, at + sep.size());
    }
    take_piece(piece_begin, range.end);
    if (pending_end > pending_begin) {
        emitted.push_back({pending_begin, pending_end});
        nested.push_back(false);
    }

    if (chunk_overlap_ == 0 || emitted.size() < 2) {
        out.insert(out.end(), emitted.begin(), emitted.end());
        return;
    }
    out.push_back(emitted[0]);
    for (std::size_t j = 1; j < emitted.size(); ++j) {
        Span chunk = emitted[j];
        if (!nested[j]) {
            // prev is read from `emitted`, not `out`, so prefixes do not pile up. With overlap 20,
            // the ranges 0–90 and 90–170 become 0–90 and 70–170; the prefix comes on top of
            // chunk_size_.
            const Span prev = emitted[j - 1];
            const std::size_t tail = std::min(chunk_overlap_, prev.end - prev.begin);
            chunk.begin = boundary_at_or_after(text, prev.end - tail);
        }
        out.push_back(chunk);
    }
}

std::vector<RecursiveCharacterSplitter::Span> RecursiveCharacterSplitter::split_spans(std::string_view text,
                                                                                       std::size_t first) const {
    std::vector<Span> spans;
    split_range(text, {0, text.size()}, first, spans);
    return spans;
}

std::vector<std::string> RecursiveCharacterSplitter::split_recursive(std::string_view text, std::size_t first) const {
    std::vector<std::string> out;
    // Blank chunks are kept here, unlike in split_text, so with no overlap the results joined
    // together give the text back.
    for (const Span& s : split_spans(text, first)) out.emplace_back(text.substr(s.begin, s.end - s.begin));
    return out;
}

std::vector<std::string> RecursiveCharacterSplitter::split_text(std::string_view text) const {
    std::vector<std::string> out;
    for (const Span& s : split_spans(text, 0)) {
        std::string_view chunk = text.substr(s.begin, s.end - s.begin);
        // Overlaps were set before this test, so dropping a blank chunk leaves its neighbours as
        // they are.
        if (!is_blank(chunk)) out.emplace_back(chunk);
    }
    return out;
}

std::vector<core::Document> RecursiveCharacterSplitter::split_document(const core::Document& document) const {
    return chunk_documents(document, split_text(document.content));
}

std::vector<core::Document> RecursiveCharacterSplitter::split_documents(std::span<const core::Document> documents) const {
    // split_document changes no member and builds its result in locals, so one splitter can serve
    // several documents at once.
    return split_documents_parallel(documents, [this](const core::Document& d) { return split_document(d); });
}

}  // namespace corvane::splitters
