/*
 * Turns text into chunks by measuring how far neighbouring sentences lie apart in embedding space.
 * ICU supplies the segments, those without a letter or digit drop out, and the rest are joined
 * into overlapping windows that go to the model in a single call. The distances between
 * consecutive vectors then set their own threshold, and sentences are collected until a distance
 * above it closes the group. Chunks are rebuilt from trimmed sentences joined by one space, so
 * with two or more sentences the original spacing between them is lost.
 */
#include "splitters/semantic.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "splitters/chunks.hpp"

namespace corvane::splitters {
namespace {

// Numeric type covers more than decimal digits: a segment holding only "½" counts, one holding
// only "..." does not.
bool has_letter_or_digit(std::string_view s) {
    for (std::size_t p = 0; p < s.size();) {
        const auto c = static_cast<UChar32>(core::utf8_next(s, p));
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
            return true;
    }
    return false;
}

// Cosine distance over the common prefix in f32, the product of norms floored at 1e-12.
double distance(const core::Vector& a, const core::Vector& b) {
    const std::size_t m = std::min(a.size(), b.size());
    // Without a common component there is nothing to compare; 1.0 is the distance of orthogonal
    // vectors.
    if (m == 0) return 1.0;
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < m; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // An all-zero vector gives 0 / 1e-12 = 0 and so distance 1, where 0 / 0 would give NaN. The
    // clamp below removes f32 rounding past ±1, which keeps the distance within 0…2.
    const float denom = std::max(std::sqrt(na) * std::sqrt(nb), 1e-12f);
    const float sim = std::clamp(dot / denom, -1.0f, 1.0f);
    return 1.0 - static_cast<double>(sim);
}

}  // namespace

std::vector<std::string_view> sentence_segments(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> ut_guard(ut, &utext_close);
    UBreakIterator* bi = ubrk_open(UBRK_SENTENCE, "", nullptr, 0, &status);
    // Guards run in reverse order of declaration, so the iterator is closed before the text it
    // walks over.
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> bi_guard(bi, &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
    // ICU functions return at once when status already holds a failure, so this one check covers
    // both open calls as well.
    if (U_FAILURE(status)) return {text};
    // With UTF-8 text the iterator's positions are byte offsets.
    int32_t start = ubrk_first(bi);
    for (int32_t end = ubrk_next(bi); end != UBRK_DONE; start = end, end = ubrk_next(bi))
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    return out;
}

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view segment : sentence_segments(text)) {
        if (!has_letter_or_digit(segment)) continue;
        segment = core::trim_white_space(segment);
        if (!segment.empty()) out.emplace_back(segment);
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    if (values.size() == 1) return values[0];
    std::sort(values.begin(), values.end());
    p = std::clamp(p, 0.0, 100.0);
    // Four values with p = 95 give r = 2.85: lo = 2, hi = 3, t = 0.85, hence 0.15 · values[2] +
    // 0.85 · values[3]. At p = 100, r is the last index and the min keeps hi inside the vector.
    const double r = p / 100.0 * static_cast<double>(values.size() - 1);
    const double lo_f = std::floor(r);
    const auto lo = static_cast<std::size_t>(lo_f);
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    const double t = r - lo_f;
    return (1 - t) * values[lo] + t * values[hi];
}

SemanticChunker::SemanticChunker(core::EmbeddingsPtr embeddings, std::size_t buffer_size, double breakpoint_percentile,
                                 std::size_t min_sentences_per_chunk)
    : embeddings_(std::move(embeddings)),
      buffer_size_(buffer_size),
      breakpoint_percentile_(std::isnan(breakpoint_percentile) ? breakpoint_percentile
                                                                : std::clamp(breakpoint_percentile, 0.0, 100.0)),
      min_sentences_per_chunk_(std::max<std::size_t>(min_sentences_per_chunk, 1)) {}

core::Result<std::vector<std::string>> SemanticChunker::split_text(std::string_view text,
                                                                   const rt::CancelToken& token) const {
    const std::vector<std::string> sentences = split_sentences(text);
    const std::size_t n = sentences.size();
    // The text comes back untrimmed here, also when it is punctuation only and so has no sentences
    // at all.
    if (n < 2) {
        if (is_blank(text)) return std::vector<std::string>{};
        return std::vector<std::string>{std::string(text)};
    }
    std::vector<std::string> windows;
    windows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Both borders avoid wrap-around: i − buffer_size_ below zero, i + buffer_size_ for a huge
        // buffer. With buffer 1 and n = 4, sentence 0 gets 0…1 and sentence 2 gets 1…3.
        const std::size_t lo = i > buffer_size_ ? i - buffer_size_ : 0;
        const std::size_t hi = std::min(n - 1, buffer_size_ > n ? n - 1 : i + buffer_size_);
        std::string w;
        for (std::size_t j = lo; j <= hi; ++j) {
            if (j > lo) w.push_back(' ');
            w += sentences[j];
        }
        windows.push_back(std::move(w));
    }
    auto vectors = embeddings_->embed_documents(windows, token);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    // The loop below indexes vectors 0…n − 1, so a different count has to be refused first.
    if (vectors->size() != n)
        return std::unexpected(
            core::Error::other(fmt::format("embeddings count mismatch: got {}, expected {}", vectors->size(), n)));

    // Entry i belongs to the gap between sentences i and i + 1, hence one entry fewer than
    // sentences.
    std::vector<double> distances(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) distances[i] = distance((*vectors)[i], (*vectors)[i + 1]);
    // NaN compares false everywhere: the threshold is then never exceeded and nothing is cut.
    const double threshold = std::isnan(breakpoint_percentile_) ? std::nan("") : percentile(distances, breakpoint_percentile_);

    std::vector<std::string> chunks;
    std::string group;
    std::size_t in_group = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (in_group > 0) group.push_back(' ');
        group += sentences[i];
        ++in_group;
        const bool last = i + 1 == n;
        // `last` is tested first because distances has no entry n − 1. A gap skipped while the
        // group is too small is not revisited, and the final group may stay below the minimum.
        if (last || (distances[i] > threshold && in_group >= min_sentences_per_chunk_)) {
            chunks.push_back(std::move(group));
            // A moved-from string has no specified content, so it is emptied before reuse.
            group.clear();
            in_group = 0;
        }
    }
    return chunks;
}

core::Result<std::vector<core::Document>> SemanticChunker::split_documents(std::span<const core::Document> documents,
                                                                           const rt::CancelToken& token) const {
    std::vector<core::Document> out;
    for (const core::Document& d : documents) {
        auto chunks = split_text(d.content, token);
        if (!chunks) return std::unexpected(std::move(chunks.error()));
        auto docs = chunk_documents(d, std::move(*chunks));
        for (auto& c : docs) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace corvane::splitters
