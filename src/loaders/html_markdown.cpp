#include "loaders/html_markdown.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "text/fixed_regex.hpp"
#include "text/html_text.hpp"

namespace corvane::loaders {
namespace {

using text::FixedRegex;
using text::RegexMatch;

struct Patterns {
    FixedRegex script{R"((?is)<script\b[^>]*>.*?</script\s*>)"};
    FixedRegex style{R"((?is)<style\b[^>]*>.*?</style\s*>)"};
    FixedRegex comment{R"((?s)<!--.*?-->)"};
    FixedRegex nav{R"((?is)<nav\b[^>]*>.*?</nav\s*>)"};
    FixedRegex header{R"((?is)<header\b[^>]*>.*?</header\s*>)"};
    FixedRegex footer{R"((?is)<footer\b[^>]*>.*?</footer\s*>)"};
    FixedRegex aside{R"((?is)<aside\b[^>]*>.*?</aside\s*>)"};
    FixedRegex pre{R"((?is)<pre\b[^>]*>(.*?)</pre\s*>)"};
    std::array<std::unique_ptr<FixedRegex>, 6> headings = [] {
        std::array<std::unique_ptr<FixedRegex>, 6> h;
        for (int l = 1; l <= 6; ++l)
            h[l - 1] = std::make_unique<FixedRegex>(fmt::format(R"((?is)<h{0}\b[^>]*>(.*?)</h{0}\s*>)", l));
        return h;
    }();
    FixedRegex ol{R"((?is)<ol\b[^>]*>(.*?)</ol\s*>)"};
    FixedRegex ul{R"((?is)<ul\b[^>]*>(.*?)</ul\s*>)"};
    FixedRegex bold{R"((?is)<(?:strong|b)\b[^>]*>(.*?)</(?:strong|b)\s*>)"};
    FixedRegex em{R"((?is)<(?:em|i)\b[^>]*>(.*?)</(?:em|i)\s*>)"};
    FixedRegex code{R"((?is)<code\b[^>]*>(.*?)</code\s*>)"};
    FixedRegex link{R"((?is)<a\b[^>]*?href\s*=\s*["']([^"']*)["'][^>]*>(.*?)</a\s*>)"};
    FixedRegex img{R"((?is)<img\b([^>]*)/?>)"};
    FixedRegex src{R"((?i)src\s*=\s*["']([^"']*)["'])"};
    FixedRegex alt{R"((?i)alt\s*=\s*["']([^"']*)["'])"};
    FixedRegex blockquote{R"((?is)<blockquote\b[^>]*>(.*?)</blockquote\s*>)"};
    FixedRegex hr{R"((?i)<hr\b[^>]*/?>)"};
    FixedRegex br{R"((?i)<br\b[^>]*/?>)"};
    FixedRegex p_open{R"((?i)<p\b[^>]*>)"};
    FixedRegex p_close{R"((?i)</p\s*>)"};
    FixedRegex div{R"((?i)</?div\b[^>]*>)"};
    FixedRegex span{R"((?i)</?span\b[^>]*>)"};
    FixedRegex title{R"((?is)<title\b[^>]*>(.*?)</title\s*>)"};
    FixedRegex any_tag{R"(<[^>]+>)"};
    FixedRegex blank_run{R"([ \t]{2,})"};
    FixedRegex line_feeds{R"(\n{3,})"};
    FixedRegex li{R"((?is)<li\b[^>]*>(.*?)</li\s*>)"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

std::string_view group(std::string_view text, const std::vector<RegexMatch>& g, std::size_t i) {
    if (i >= g.size() || g[i].start == std::string_view::npos) return {};
    return text.substr(g[i].start, g[i].end - g[i].start);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t html_closing_limit(std::string_view text, std::string_view close) {
    if (text.size() < close.size()) return 0;
    for (std::size_t at = text.size() - close.size() + 1; at-- > 0;) {
        bool hit = true;
        for (std::size_t k = 0; k < close.size() && hit; ++k) hit = ascii_lower(text[at + k]) == close[k];
        if (hit) {
            const std::size_t gt = text.find('>', at + close.size());
            return gt == std::string_view::npos ? text.size() : gt + 1;
        }
    }
    return 0;
}

namespace {

std::size_t closing_limit(std::string_view text, std::string_view close) { return html_closing_limit(text, close); }

template <class F>
std::string rewrite(const FixedRegex& re, const std::string& text, std::string_view close, F&& replace) {
    const std::size_t limit = closing_limit(text, close);
    if (limit == 0) return text;
    return re.replace_each(
        text, [&](const std::vector<RegexMatch>& g) { return replace(g); }, limit);
}

std::string remove_elements(const FixedRegex& re, const std::string& text, std::string_view close) {
    return rewrite(re, text, close, [](const auto&) { return std::string(); });
}

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// Lines split at "\n" with a "\r" before it dropped; no empty line after a final "\n".
template <class F>
void for_each_line(std::string_view s, F&& f) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t nl = s.find('\n', pos);
        std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    std::size_t p = 0;
    while (p < s.size()) {
        std::size_t q = p;
        // skip white space
        while (q < s.size()) {
            std::size_t r = q;
            if (!core::is_white_space(core::utf8_next(s, r))) break;
            q = r;
        }
        if (q >= s.size()) break;
        std::size_t e = q;
        while (e < s.size()) {
            std::size_t r = e;
            if (core::is_white_space(core::utf8_next(s, r))) break;
            e = r;
        }
        if (!out.empty()) out.push_back(' ');
        out.append(s.substr(q, e - q));
        p = e;
    }
    return out;
}

std::string placeholder(std::size_t i) { return fmt::format("{}PRE_BLOCK_{}{}", '\0', i, '\0'); }

}  // namespace

std::string clean_inline_text(std::string_view fragment) {
    return collapse_white_space(patterns().any_tag.replace_all(fragment, ""));
}

std::string render_list_items(std::string_view inner, bool ordered) {
    const Patterns& p = patterns();
    std::string out = "\n\n";
    std::size_t n = 1;
    const std::size_t limit = closing_limit(inner, "</li");
    std::string_view searched = inner.substr(0, limit);
    std::size_t from = 0;
    while (limit > 0) {
        auto g = p.li.find_groups(searched, from);
        if (!g) break;
        const std::string item = clean_inline_text(trimmed(group(searched, *g, 1)));
        if (!item.empty()) {
            if (ordered) out += fmt::format("{}. {}\n", n++, item);
            else out += "- " + item + "\n";
        }
        from = (*g)[0].end > (*g)[0].start ? (*g)[0].end : (*g)[0].end + 1;
    }
    out += "\n";
    return out;
}

std::optional<std::string> extract_html_title(std::string_view html) {
    const std::size_t limit = closing_limit(html, "</title");
    if (limit == 0) return std::nullopt;
    auto g = patterns().title.find_groups(html.substr(0, limit));
    if (!g) return std::nullopt;
    return text::decode_html_entities(collapse_white_space(group(html, *g, 1)));
}

std::string html_to_markdown(std::string_view html, bool strip_boilerplate) {
    const Patterns& p = patterns();
    std::string t(html);                                        // 1
    t = remove_elements(p.script, t, "</script");               // 2
    t = remove_elements(p.style, t, "</style");                 // 3
    t = remove_elements(p.comment, t, "-->");                   // 4
    if (strip_boilerplate) {                                    // 5
        t = remove_elements(p.nav, t, "</nav");
        t = remove_elements(p.header, t, "</header");
        t = remove_elements(p.footer, t, "</footer");
        t = remove_elements(p.aside, t, "</aside");
    }
    std::vector<std::string> blocks;                            // 6
    t = rewrite(p.pre, t, "</pre", [&](const std::vector<RegexMatch>& g) {
        const std::string_view inner = group(t, g, 1);
        std::string_view code = inner;
        const std::string_view lead = core::trim_white_space_start(inner);
        const std::size_t gt = lead.find('>');
        if (lead.starts_with("<code") && gt != std::string_view::npos) {
            const std::string_view rest = lead.substr(gt + 1);
            std::string lower(rest);
            for (char& c : lower) c = ascii_lower(c);
            const std::size_t close = lower.rfind("</code>");
            if (close != std::string::npos) code = rest.substr(0, close);
        }
        std::string decoded = text::decode_html_entities(code);
        while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
        while (!decoded.empty() && decoded.back() == ' ') decoded.pop_back();
        blocks.push_back("```\n" + decoded + "\n```");
        return "\n\n" + placeholder(blocks.size() - 1) + "\n\n";
    });
    for (int l = 1; l <= 6; ++l) {                              // 7
        t = rewrite(*p.headings[l - 1], t, fmt::format("</h{}", l), [&](const std::vector<RegexMatch>& g) {
            return "\n\n" + std::string(static_cast<std::size_t>(l), '#') + " " + clean_inline_text(trimmed(group(t, g, 1))) +
                   "\n\n";
        });
    }
    t = rewrite(p.ol, t, "</ol", [&](const auto& g) { return render_list_items(group(t, g, 1), true); });   // 8
    t = rewrite(p.ul, t, "</ul", [&](const auto& g) { return render_list_items(group(t, g, 1), false); });  // 9
    {                                                           // 10
        const std::size_t limit = std::max(closing_limit(t, "</strong"), closing_limit(t, "</b"));
        if (limit > 0)
            t = p.bold.replace_each(t, [&](const auto& g) { return "**" + trimmed(group(t, g, 1)) + "**"; }, limit);
    }
    {                                                           // 11
        const std::size_t limit = std::max(closing_limit(t, "</em"), closing_limit(t, "</i"));
        if (limit > 0)
            t = p.em.replace_each(t, [&](const auto& g) { return "*" + trimmed(group(t, g, 1)) + "*"; }, limit);
    }
    t = rewrite(p.code, t, "</code", [&](const auto& g) { return "`" + std::string(group(t, g, 1)) + "`"; });  // 12
    t = rewrite(p.link, t, "</a", [&](const auto& g) {                                                        // 13
        const std::string href(group(t, g, 1));
        std::string label = clean_inline_text(trimmed(group(t, g, 2)));
        if (label.empty()) label = href;
        return "[" + label + "](" + href + ")";
    });
    t = p.img.replace_each(t, [&](const auto& g) {                                                            // 14
        const std::string_view attrs = group(t, g, 1);
        auto s = p.src.find_groups(attrs);
        auto a = p.alt.find_groups(attrs);
        const std::string src = s ? std::string(group(attrs, *s, 1)) : std::string();
        const std::string alt = a ? std::string(group(attrs, *a, 1)) : std::string();
        return "![" + alt + "](" + src + ")";
    });
    t = rewrite(p.blockquote, t, "</blockquote", [&](const auto& g) {                                         // 15
        std::string joined;
        bool first = true;
        for_each_line(trimmed(group(t, g, 1)), [&](std::string_view line) {
            if (!first) joined.push_back('\n');
            first = false;
            const std::string_view l = core::trim_white_space(line);
            if (!l.empty()) joined += "> " + std::string(l);
        });
        return "\n\n" + joined + "\n\n";
    });
    t = p.hr.replace_all(t, "\n\n---\n\n");                     // 16
    t = p.br.replace_all(t, "\\\n");                            // 17
    t = p.p_open.replace_all(t, "\n\n");                        // 18
    t = p.p_close.replace_all(t, "\n\n");                       // 19
    t = p.div.replace_all(t, "\n");                             // 20
    t = p.span.replace_all(t, "");                              // 21
    t = remove_elements(p.title, t, "</title");                 // 22
    t = p.any_tag.replace_all(t, "");                           // 23
    t = text::decode_html_entities(t);                          // 24
    t = p.blank_run.replace_all(t, " ");                        // 25
    {                                                           // 26
        std::string joined;
        bool first = true;
        for_each_line(t, [&](std::string_view line) {
            if (!first) joined.push_back('\n');
            first = false;
            joined.append(core::trim_white_space_end(line));
        });
        t = std::move(joined);
    }
    t = p.line_feeds.replace_all(t, "\n\n");                    // 27
    for (std::size_t i = 0; i < blocks.size(); ++i) {           // 28
        const std::string mark = placeholder(i);
        std::string out;
        std::size_t copied = 0;
        for (std::size_t at = t.find(mark); at != std::string::npos; at = t.find(mark, at + mark.size())) {
            out.append(t, copied, at - copied);
            out += blocks[i];
            copied = at + mark.size();
        }
        if (copied > 0) {
            out.append(t, copied);
            t = std::move(out);
        }
    }
    return trimmed(t);                                          // 29
}

core::Document HtmlToMarkdownTransformer::transform_document(core::Document document) const {
    const auto title = extract_html_title(document.content);
    document.content = html_to_markdown(document.content, strip_boilerplate);
    document.score.reset();
    nlohmann::json meta = keep_metadata && document.metadata.get().is_object() ? document.metadata.take()
                                                                                : nlohmann::json::object();
    if (title && !title->empty()) meta["title"] = *title;
    document.metadata = std::move(meta);
    return document;
}

void HtmlToMarkdownTransformer::transform(Documents& documents) const {
    for (auto& d : documents) d = transform_document(std::move(d));
}

}  // namespace corvane::loaders
