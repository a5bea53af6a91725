// The code splitter: cuts source code where definitions start (one line-anchored pattern per
// language) and packs neighbouring definitions into chunks of at most `chunk_size` bytes; a
// definition larger than that is cut by the recursive splitter with the language's separators.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "splitters/language.hpp"
#include "splitters/recursive.hpp"

namespace corvane::splitters {

class CodeSplitter {
public:
    // chunk_size becomes at least 1, chunk_overlap at most chunk_size − 1.
    CodeSplitter(Language language, std::size_t chunk_size = 1500, std::size_t chunk_overlap = 0);

    // Blank chunks are dropped; no overlap between whole definitions.
    std::vector<std::string> split_text(std::string_view text) const;
    // Every chunk split_text gives becomes a chunk document; over the data-parallel pool.
    std::vector<core::Document> split_documents(std::span<const core::Document> documents) const;

    Language language() const noexcept { return language_; }
    std::size_t chunk_size() const noexcept { return fallback_.chunk_size(); }
    std::size_t chunk_overlap() const noexcept { return fallback_.chunk_overlap(); }

private:
    Language language_;
    RecursiveCharacterSplitter fallback_;
};

// Byte offsets where definitions start in `text` (line starts, leading blanks included), in order.
std::vector<std::size_t> definition_starts(Language language, std::string_view text);

}  // namespace corvane::splitters
