// The recursive character splitter: cuts text at the first separator of an ordered list that
// occurs in it, cuts pieces that are still too long with the next separators, joins short pieces
// back into chunks of at most `chunk_size` bytes, and lets consecutive chunks share up to
// `chunk_overlap` bytes. Past the last separator (or at the empty one) text is cut into windows.
// Immutable after construction: any number of threads may split with one splitter at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "splitters/chunks.hpp"
#include "splitters/language.hpp"

namespace corvane::splitters {

class RecursiveCharacterSplitter final : public ChildSplitter {
public:
    // Separators "\n\n", "\n", " ", "". chunk_size becomes at least 1; chunk_overlap at most
    // chunk_size − 1.
    explicit RecursiveCharacterSplitter(std::size_t chunk_size = 1000, std::size_t chunk_overlap = 200);
    RecursiveCharacterSplitter(std::vector<std::string> separators, std::size_t chunk_size, std::size_t chunk_overlap);
    // The language's separator list, with the same two clamps.
    static RecursiveCharacterSplitter for_language(Language language, std::size_t chunk_size = 1000,
                                                   std::size_t chunk_overlap = 200);

    // The recursive cut starting with separator number `first`; blank chunks included.
    std::vector<std::string> split_recursive(std::string_view text, std::size_t first = 0) const;
    // split_recursive from the first separator, without the chunks that are empty or white space.
    std::vector<std::string> split_text(std::string_view text) const;
    // The chunk documents of every document, in input order, over the data-parallel pool.
    std::vector<core::Document> split_documents(std::span<const core::Document> documents) const;
    std::vector<core::Document> split_document(const core::Document& document) const override;

    const std::vector<std::string>& separators() const noexcept { return separators_; }
    std::size_t chunk_size() const noexcept { return chunk_size_; }
    std::size_t chunk_overlap() const noexcept { return chunk_overlap_; }

private:
    struct Span {
        std::size_t begin;
        std::size_t end;
    };
    void split_range(std::string_view text, Span range, std::size_t first, std::vector<Span>& out) const;
    void window_cut(std::string_view text, Span range, std::vector<Span>& out) const;
    std::vector<Span> split_spans(std::string_view text, std::size_t first) const;

    std::vector<std::string> separators_;
    std::size_t chunk_size_;
    std::size_t chunk_overlap_;
};

}  // namespace corvane::splitters
