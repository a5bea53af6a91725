/*
 * Turns one HTML source, inline or read from a file, into a single plain-text document. The title
 * is taken from the raw HTML by regex and the content from the html_to_text conversion, both with
 * their entities decoded.
 */
#include "loaders/html_loader.hpp"

#include <nlohmann/json.hpp>

#include "loaders/html_markdown.hpp"
#include "text/fixed_regex.hpp"
#include "text/html_text.hpp"

namespace corvane::loaders {

LoaderResult<Documents> HtmlLoader::load() const {
    std::string text;
    // Inline HTML wins over the file, which is then not read; the path still becomes the id and
    // source.
    if (html) {
        text = *html;
    } else if (path) {
        auto read = read_text_file(*path);
        if (!read) return std::unexpected(std::move(read.error()));
        text = std::move(*read);
    } else {
        return std::unexpected(LoaderError::other("HtmlLoader: no source (neither path nor inline html)"));
    }
    // Compiled once, on the first call. The pattern must be spelt exactly as in the one-pass
    // table, or the lookup throws.
    static const text::FixedRegex title_re(html_one_pass_pattern(R"((?is)<title\b[^>]*>(.*?)</title\s*>)"));
    std::optional<std::string> title;
    // Only search where a closing tag exists, so an unclosed <title> cannot rescan the page.
    if (const std::size_t limit = html_closing_limit(text, "</title"); limit > 0) {
        if (auto g = title_re.find_groups(std::string_view(text).substr(0, limit)); g && (*g)[1].start != std::string::npos)
            title = text::decode_html_entities(
                text::normalize_text_whitespace(std::string_view(text).substr((*g)[1].start, (*g)[1].end - (*g)[1].start)));
    }
    const std::string source = path ? path_text(*path) : std::string("<inline>");
    core::Document d;
    d.id = source;
    d.content = text::decode_html_entities(text::html_to_text(text, strip_boilerplate));
    nlohmann::json meta = nlohmann::json::object();
    meta["source"] = source;
    // A blank title is left out.
    if (title && !title->empty()) meta["title"] = *title;
    d.metadata = std::move(meta);
    Documents out;
    out.push_back(std::move(d));
    return out;
}

}  // namespace corvane::loaders
