// HTML to Markdown as a fixed chain of pattern rewrites over the text (no document tree): any
// input converts and nothing fails. Code blocks are lifted out first and put back last, so no
// later step touches them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "loaders/loader.hpp"

namespace corvane::loaders {

std::string html_to_markdown(std::string_view html, bool strip_boilerplate);

// The patterns of the conversion as written (keys) and as compiled (values): each compiled form
// finds the same matches, left to right, in one pass over the text, where the written form would
// search the rest of the text again from every start at which it fails.
const std::map<std::string, std::string, std::less<>>& html_one_pass_patterns();
// The compiled form of one of those patterns (std::logic_error for any other pattern).
std::string html_one_pass_pattern(std::string_view plain);

// Where a search for "<tag …>.*?</tag>" can stop: just past the '>' after the last occurrence of
// `close` ("</tag", lower case, compared ASCII case-insensitively), or 0 when there is none. Bounding
// the search there keeps an unclosed tag from making the search rescan the rest of the text from
// every opening.
std::size_t html_closing_limit(std::string_view text, std::string_view close);

// The first <title> element's text, white space collapsed and entities decoded.
std::optional<std::string> extract_html_title(std::string_view html);
// Tags removed (not replaced by a blank) and white space runs collapsed to one blank.
std::string clean_inline_text(std::string_view fragment);
// The <li> items of a list's inner HTML as Markdown lines; empty items are skipped.
std::string render_list_items(std::string_view inner, bool ordered);

struct HtmlToMarkdownTransformer {
    bool strip_boilerplate = true;
    bool keep_metadata = true;

    // Content to Markdown; the id stays; the score is dropped; metadata kept or emptied, then the
    // page's non-empty title under "title".
    core::Document transform_document(core::Document document) const;
    void transform(Documents& documents) const;
};

}  // namespace corvane::loaders
