// The token text splitter: chunks of at most `chunk_size` tokens of a model's tokenizer,
// preferring cuts after a space or punctuation over cuts inside a word. The overlap is a number
// of bytes of text repeated at the start of the next chunk.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace corvane::splitters {

class TokenTextSplitter {
public:
    // chunk_size becomes at least 1, chunk_overlap at most chunk_size − 1.
    TokenTextSplitter(std::size_t chunk_size = 512, std::size_t chunk_overlap = 50, std::string model = "gpt-4o");

    // Blank chunks are kept. When not even one character fits in chunk_size tokens, that character
    // becomes a chunk of its own and splitting goes on, so no text is lost.
    std::vector<std::string> split_text(std::string_view text) const;
    std::vector<core::Document> split_documents(std::span<const core::Document> documents) const;

    const std::string& model() const noexcept { return model_; }
    std::size_t chunk_size() const noexcept { return chunk_size_; }
    std::size_t chunk_overlap() const noexcept { return chunk_overlap_; }

private:
    std::string model_;
    std::size_t chunk_size_;
    std::size_t chunk_overlap_;
};

}  // namespace corvane::splitters
