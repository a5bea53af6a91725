/*
 * Turns chunk texts into documents that carry their source's metadata, and runs a splitter over
 * many documents at once. chunk_documents numbers the texts by position. split_documents_parallel
 * gathers each document's result in a place of its own and joins them serially afterwards, so
 * scheduling cannot change the order.
 */
#include "splitters/chunks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/white_space.hpp"

namespace corvane::splitters {

bool is_blank(std::string_view text) noexcept { return core::trim_white_space(text).empty(); }

core::Document chunk_document(const core::Document& source, std::size_t index, std::string text,
                              std::span<const Heading> headings) {
    core::Document chunk;
    chunk.content = std::move(text);
    // Metadata that is not an object gives way to an empty one, since setting a string key on an
    // array or a number would throw.
    nlohmann::json meta = source.metadata.get().is_object() ? source.metadata.get() : nlohmann::json::object();
    meta["chunk_index"] = index;
    for (const auto& [level, title] : headings) meta[fmt::format("h{}", level)] = title;
    if (source.id) {
        meta["source_id"] = *source.id;
        chunk.id = fmt::format("{}#{}", *source.id, index);
    }
    chunk.metadata = std::move(meta);
    return chunk;
}

std::vector<core::Document> chunk_documents(const core::Document& source, std::vector<std::string> texts) {
    std::vector<core::Document> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(chunk_document(source, i, std::move(texts[i])));
    return out;
}

std::vector<core::Document> split_documents_parallel(
    std::span<const core::Document> documents,
    const std::function<std::vector<core::Document>(const core::Document&)>& per_document) {
    std::vector<std::vector<core::Document>> parts(documents.size());
    // Each index is written by one task alone and `parts` does not grow meanwhile, so no lock is
    // needed; `per_document` itself may run on several threads at once.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, documents.size()), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) parts[i] = per_document(documents[i]);
    });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<core::Document> out;
    out.reserve(total);
    for (auto& p : parts) {
        for (auto& d : p) out.push_back(std::move(d));
    }
    return out;
}

}  // namespace corvane::splitters
