// The Markdown header splitter: every heading line of level at most `max_depth` starts a new
// section, and each section is one chunk. As documents, chunks carry the enclosing headings as
// metadata ("h1", "h2", …). Sections are not cut by size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "splitters/chunks.hpp"

namespace corvane::splitters {

// Level and text of a heading line ("## Title" → 2, "Title"), or nothing: leading white space is
// allowed, 1 to 6 '#', then a space and a non-empty rest.
std::optional<Heading> parse_markdown_heading(std::string_view line);

class MarkdownHeaderSplitter final : public ChildSplitter {
public:
    explicit MarkdownHeaderSplitter(std::uint8_t max_depth = 3, bool strip_headers = false)
        : max_depth_(max_depth), strip_headers_(strip_headers) {}

    std::vector<std::string> split_text(std::string_view text) const;
    std::vector<core::Document> split_documents(std::span<const core::Document> documents) const;
    std::vector<core::Document> split_document(const core::Document& document) const override;

    std::uint8_t max_depth() const noexcept { return max_depth_; }
    bool strip_headers() const noexcept { return strip_headers_; }

private:
    std::uint8_t max_depth_;
    bool strip_headers_;
};

}  // namespace corvane::splitters
