/*
 * Converts HTML to plain text and cuts it at headings by running a fixed set of RE2 patterns over
 * the raw bytes. find_html_headings gives byte ranges in the source, sections drops the headings
 * that are too deep and converts the stretches between the rest, and split_text and split_document
 * turn those sections into strings or documents. Headings must be found before conversion, because
 * section_html_to_text removes the tags. Section objects point into the caller's headings vector,
 * so that vector has to stay alive and unchanged while they are used.
 */
#include "splitters/html.hpp"

#include <array>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/white_space.hpp"
#include "text/re2_unicode.hpp"

namespace corvane::splitters {
namespace {

// RE2 has no Unicode `\b`. After a tag name `\b[^>]*>` means: the name ends (the next character is
// not a word character) and the tag runs to its '>'; this form says the same without `\b`, so
// "<pre>" is not taken for "<p".
std::string tag_end_form(std::string_view pattern) {
    std::string p(pattern);
    const std::string from = R"(\b[^>]*>)";
    const std::string to = fmt::format("(?:[^>{}][^>]*)?>", text::kRe2WordBody);
    // The search resumes after the inserted text, so each occurrence is rewritten once. The form
    // of `<p\b[^>]*>` accepts "<p>" and "<p class=x>", but in "<pre>" the 'r' is a word character
    // and the match fails.
    for (std::size_t at = p.find(from); at != std::string::npos; at = p.find(from, at + to.size()))
        p.replace(at, from.size(), to);
    return text::re2_unicode_classes(p);
}

std::unique_ptr<RE2> compile(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(tag_end_form(pattern), options);
    // A pattern that does not compile is a programming error, so it throws; RE2's own logging is
    // off and the exception carries the message.
    if (!re->ok()) throw std::logic_error("html splitter pattern: " + re->error());
    return re;
}

struct Patterns {
    // The closing level is not tied to the opening one: "<h2>A</h3>" matches as level 2. The lazy
    // body stops at the first closing heading tag, and (?s) lets it run over line breaks.
    std::unique_ptr<RE2> heading = compile(R"((?is)<h([1-6])\b[^>]*>(.*?)</h[1-6]\s*>)");
    std::unique_ptr<RE2> script = compile(R"((?is)<script\b[^>]*>.*?</script\s*>)");
    std::unique_ptr<RE2> style = compile(R"((?is)<style\b[^>]*>.*?</style\s*>)");
    std::unique_ptr<RE2> comment = compile(R"((?s)<!--.*?-->)");
    std::unique_ptr<RE2> any_tag = compile(R"(<[^>]+>)");
    std::unique_ptr<RE2> line_feeds = compile(R"(\n{3,})");
    std::unique_ptr<RE2> space_run = compile(R"([ \t]{2,})");
    std::array<std::pair<std::unique_ptr<RE2>, std::unique_ptr<RE2>>, 7> blocks = [] {
        std::array<std::pair<std::unique_ptr<RE2>, std::unique_ptr<RE2>>, 7> b;
        const char* names[] = {"br", "p", "div", "li", "tr", "section", "article"};
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i].first = compile(fmt::format(R"((?i)<{}\b[^>]*>)", names[i]));
            b[i].second = compile(fmt::format(R"((?i)</{}\s*>)", names[i]));
        }
        return b;
    }();
};

const Patterns& patterns() {
    // Compiled once, on first use, and then only read. C++ makes this initialisation thread-safe,
    // and a const RE2 may be matched from several threads at once.
    static const Patterns p;
    return p;
}

void replace_all(std::string& s, const RE2& re, std::string_view with) {
    // `with` is an RE2 rewrite string, in which a backslash introduces a group reference; the
    // callers here pass just spaces and line feeds.
    RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
}

// The six references, each decoded once (an '&' that decoding produced starts nothing).
std::string decode_six_entities(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '&') {
            bool hit = false;
            for (const auto& [ref, ch] : kRefs) {
                if (s.substr(i, ref.size()) == ref) {
                    out += ch;
                    // Stepping over the whole reference keeps its result from being read again:
                    // "&amp;lt;" gives "&lt;", not "<".
                    i += ref.size();
                    hit = true;
                    break;
                }
            }
            if (hit) continue;
        }
        out += s[i++];
    }
    return out;
}

}  // namespace

std::string section_html_to_text(std::string_view html) {
    const Patterns& p = patterns();
    std::string s(html);
    // Scripts and styles go first, contents included; any_tag alone would remove their tags and
    // leave the code between them as text.
    replace_all(s, *p.script, " ");
    replace_all(s, *p.style, " ");
    replace_all(s, *p.comment, " ");
    // Has to come before any_tag, which would turn these tags into spaces and lose the line
    // breaks.
    for (const auto& [open, close] : p.blocks) {
        replace_all(s, *open, "\n");
        replace_all(s, *close, "\n");
    }
    replace_all(s, *p.any_tag, " ");
    // Decoding waits until the tags are gone, so "&lt;b&gt;" survives as the text "<b>".
    s = decode_six_entities(s);
    replace_all(s, *p.space_run, " ");
    std::string joined;
    joined.reserve(s.size());
    std::size_t pos = 0;
    // Trimming line by line empties the lines that held just blanks, so the line_feeds pass below
    // sees "a\n \n \nb" as three line feeds in a row and leaves two. The last line has no line
    // feed and ends the loop.
    for (bool first = true;; first = false) {
        std::size_t nl = s.find('\n', pos);
        std::string_view line(s.data() + pos, (nl == std::string::npos ? s.size() : nl) - pos);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!first) joined.push_back('\n');
        joined.append(core::trim_white_space(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    replace_all(joined, *p.line_feeds, "\n\n");
    return std::string(core::trim_white_space(joined));
}

std::vector<HtmlHeading> find_html_headings(std::string_view html) {
    const RE2& re = *patterns().heading;
    std::vector<HtmlHeading> out;
    re2::StringPiece input(html.data(), html.size());
    re2::StringPiece groups[3];
    std::size_t pos = 0;
    while (pos <= html.size() && re.Match(input, pos, html.size(), RE2::UNANCHORED, groups, 3)) {
        // Match fills `groups` with views into `html` itself, so pointer differences give source
        // offsets.
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - html.data());
        const std::size_t end = start + groups[0].size();
        out.push_back({groups[1][0] - '0', section_html_to_text({groups[2].data(), groups[2].size()}), start, end});
        // Moves on by at least one byte whatever the length of the match, so the loop ends.
        pos = end > start ? end : end + 1;
    }
    return out;
}

std::vector<HtmlHeaderSplitter::Section> HtmlHeaderSplitter::sections(std::string_view html,
                                                                      std::vector<HtmlHeading>& headings) const {
    headings = find_html_headings(html);
    // Done before any pointer into `headings` is taken, since erasing shifts the elements. A
    // heading dropped here starts no section; its text stays in the one around it.
    std::erase_if(headings, [&](const HtmlHeading& h) { return h.level > max_depth_; });
    std::vector<Section> out;
    if (headings.empty()) {
        out.push_back({nullptr, section_html_to_text(html)});
        return out;
    }
    out.push_back({nullptr, section_html_to_text(html.substr(0, headings[0].start))});
    for (std::size_t i = 0; i < headings.size(); ++i) {
        // For headings at bytes 0–11 and 20–31, the first one's section covers 0–20, or 11–20 with
        // strip_headers_.
        const std::size_t from = strip_headers_ ? headings[i].end : headings[i].start;
        const std::size_t to = i + 1 < headings.size() ? headings[i + 1].start : html.size();
        out.push_back({&headings[i], section_html_to_text(html.substr(from, to > from ? to - from : 0))});
    }
    return out;
}

std::vector<std::string> HtmlHeaderSplitter::split_text(std::string_view html) const {
    std::vector<HtmlHeading> headings;
    std::vector<std::string> out;
    for (auto& s : sections(html, headings)) {
        // A section is empty, for example, when nothing precedes the first heading or when two
        // stripped headings stand next to each other.
        if (!s.text.empty()) out.push_back(std::move(s.text));
    }
    return out;
}

std::vector<core::Document> HtmlHeaderSplitter::split_document(const core::Document& document) const {
    std::vector<HtmlHeading> headings;
    std::vector<core::Document> out;
    std::vector<Heading> stack;
    for (auto& s : sections(document.content, headings)) {
        // The stack holds the path of enclosing headings: after h1 A and h2 B, an h2 C removes B
        // and leaves A, C. The preamble has no heading and gets an empty stack.
        if (s.heading) {
            while (!stack.empty() && stack.back().first >= s.heading->level) stack.pop_back();
            stack.emplace_back(s.heading->level, s.heading->text);
        }
        // An empty section has already updated the stack, so its heading still applies to deeper
        // sections after it. The number passed counts kept chunks.
        if (!s.text.empty()) out.push_back(chunk_document(document, out.size(), std::move(s.text), stack));
    }
    return out;
}

std::vector<core::Document> HtmlHeaderSplitter::split_documents(std::span<const core::Document> documents) const {
    // split_document keeps its working data in locals and otherwise reads the options and the
    // shared patterns, so calls can run side by side.
    return split_documents_parallel(documents, [this](const core::Document& d) { return split_document(d); });
}

}  // namespace corvane::splitters
