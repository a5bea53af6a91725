// What every splitter shares: the chunk documents made from a source document, the interface
// through which a retriever holds its child splitter, and the parallel driver of split_documents.
//
// Sizes throughout the splitters are byte lengths of UTF-8 text, and every cut falls on a
// character boundary.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace corvane::splitters {

// A heading that encloses a section: level 1 to 6 and its text.
using Heading = std::pair<int, std::string>;

// Chunk `index` of `source`: the chunk text as content; id "{source id}#{index}" when the source
// has one; the source's metadata with "chunk_index" = index, then "h{level}" = text for every
// heading, then "source_id" when the source has an id (each replacing a key of that name); no
// score.
core::Document chunk_document(const core::Document& source, std::size_t index, std::string text,
                              std::span<const Heading> headings = {});

// The chunk documents of `source` from its chunk texts, numbered in order.
std::vector<core::Document> chunk_documents(const core::Document& source, std::vector<std::string> texts);

// Runs `per_document` over the documents on the data-parallel pool and joins the results in input
// order (all chunks of the first document, then of the second, …), whatever the scheduling.
std::vector<core::Document> split_documents_parallel(
    std::span<const core::Document> documents,
    const std::function<std::vector<core::Document>(const core::Document&)>& per_document);

// A splitter that a parent-document retriever cuts its parents with.
class ChildSplitter {
public:
    virtual ~ChildSplitter() = default;
    virtual std::vector<core::Document> split_document(const core::Document& document) const = 0;
};

// True when `text` is empty or only Unicode White_Space.
bool is_blank(std::string_view text) noexcept;

// The next character boundary at or after `at` (at most text.size()).
inline std::size_t boundary_at_or_after(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

}  // namespace corvane::splitters
