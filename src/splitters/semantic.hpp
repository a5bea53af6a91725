// The semantic chunker: cuts text into chunks of whole sentences where the meaning changes most.
// Each sentence's window (itself with `buffer_size` neighbours on each side) is embedded; a cut
// follows every sentence whose cosine distance to the next lies strictly above the
// `breakpoint_percentile`-th percentile of all distances in that text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::splitters {

// The UAX #29 sentences of text (ICU, root locale), untrimmed and back to back: together they are
// the whole text. The whole text as one piece should ICU fail; nothing for empty text.
std::vector<std::string_view> sentence_segments(std::string_view text);
// The segments above that hold a letter or digit, trimmed of Unicode white space.
std::vector<std::string> split_sentences(std::string_view text);
// Linear interpolation between the two nearest ranks; p clamped to 0…100; 0 for no values.
double percentile(std::vector<double> values, double p);

class SemanticChunker {
public:
    // breakpoint_percentile is clamped to 0…100 (NaN stays); min_sentences_per_chunk 0 becomes 1.
    SemanticChunker(core::EmbeddingsPtr embeddings, std::size_t buffer_size = 1, double breakpoint_percentile = 95.0,
                    std::size_t min_sentences_per_chunk = 1);

    // Under two sentences: the text itself (when not blank) without calling the model; otherwise
    // one embed_documents call with every window.
    core::Result<std::vector<std::string>> split_text(std::string_view text, const rt::CancelToken& token) const;
    // Documents one after another; the first error fails the whole call.
    core::Result<std::vector<core::Document>> split_documents(std::span<const core::Document> documents,
                                                              const rt::CancelToken& token) const;

    std::size_t buffer_size() const noexcept { return buffer_size_; }
    double breakpoint_percentile() const noexcept { return breakpoint_percentile_; }
    std::size_t min_sentences_per_chunk() const noexcept { return min_sentences_per_chunk_; }

private:
    core::EmbeddingsPtr embeddings_;
    std::size_t buffer_size_;
    double breakpoint_percentile_;
    std::size_t min_sentences_per_chunk_;
};

}  // namespace corvane::splitters
