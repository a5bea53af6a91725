// The HTML header splitter: one chunk per section, a section running from an h1…h6 heading of
// level at most `max_depth` to the next one, each turned into plain text. Works on the raw text
// with regular expressions (no document tree). As documents, chunks carry the enclosing headings
// as metadata ("h1", "h2", …). Sections are not cut by size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "splitters/chunks.hpp"

namespace corvane::splitters {

struct HtmlHeading {
    int level;
    std::string text;   // the heading's inner HTML as plain text
    std::size_t start;  // byte range of the whole heading element
    std::size_t end;
};

// Every heading element, left to right.
std::vector<HtmlHeading> find_html_headings(std::string_view html);
// Scripts, styles and comments removed, block tags as line breaks, other tags as spaces, six
// character references decoded once, space runs and blank-line runs folded, lines trimmed.
std::string section_html_to_text(std::string_view html);

class HtmlHeaderSplitter final : public ChildSplitter {
public:
    explicit HtmlHeaderSplitter(std::uint8_t max_depth = 3, bool strip_headers = false)
        : max_depth_(max_depth), strip_headers_(strip_headers) {}

    std::vector<std::string> split_text(std::string_view html) const;
    std::vector<core::Document> split_documents(std::span<const core::Document> documents) const;
    std::vector<core::Document> split_document(const core::Document& document) const override;

    std::uint8_t max_depth() const noexcept { return max_depth_; }
    bool strip_headers() const noexcept { return strip_headers_; }

private:
    struct Section {
        const HtmlHeading* heading;  // null for the preamble
        std::string text;
    };
    // The preamble (when there is a selected heading) and the sections, converted, empty ones kept.
    std::vector<Section> sections(std::string_view html, std::vector<HtmlHeading>& headings) const;

    std::uint8_t max_depth_;
    bool strip_headers_;
};

}  // namespace corvane::splitters
