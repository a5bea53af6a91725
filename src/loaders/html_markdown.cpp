/*
 * Turns HTML into Markdown through an ordered series of regex rewrites over one string, without
 * building a document tree. The patterns are compiled once into a shared read-only set, and those
 * for paired elements run only up to the last closing tag, as found by html_closing_limit.
 * html_to_markdown sets code blocks aside as placeholders early on, rewrites headings, lists,
 * inline markup and spacing around them, and puts the blocks back near the end. The order of its
 * steps matters, since a late one strips the tags still left. HtmlToMarkdownTransformer applies
 * all this to documents in place.
 */
#include "loaders/html_markdown.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "text/fixed_regex.hpp"
#include "text/html_text.hpp"

namespace corvane::loaders {

// A pattern as the steps name it is compiled in a form that finds exactly the same matches (left to
// right, not overlapping) in one pass over the text. The plain forms, such as
// "<h1\b[^>]*>(.*?)</h1\s*>", rescan the rest of the text from every start where they fail: "<h1 "
// repeated before one "</h1>" costs a scan to the end per "<h1". In the one-pass forms every run is
// possessive and followed by (*SKIP): when the attempt fails after the run, every start inside the
// run would reach the same '>' (or the same closing tag, or none) and fail the same way, so the
// search resumes where the run ended. A run also stops at bytes that are not UTF-8, which nothing
// matches, and the same holds there.
const std::map<std::string, std::string, std::less<>>& html_one_pass_patterns() {
    static const auto forms = [] {
        std::map<std::string, std::string, std::less<>> f;
        // An element and its content up to the first closing tag; `name` is a tag name or a
        // non-capturing group of names.
        auto element = [&](std::string_view name, bool capture) {
            // Takes runs without "<" whole, and a "<" only when it does not begin the closing tag.
            // It therefore stops at the first closing tag, just where the lazy ".*?" of the plain
            // form would.
            const std::string content = fmt::format(R"((?:[^<]++|<(?!/{}\s*>))*+)", name);
            // The key is the plain pattern character for character, which is how callers look it
            // up.
            f.emplace(fmt::format(R"((?is)<{0}\b[^>]*>{1}</{0}\s*>)", name, capture ? "(.*?)" : ".*?"),
                      fmt::format(R"((?is)<{0}\b[^>]*+(*SKIP)>{1}(*SKIP)</{0}\s*>)", name,
                                  capture ? "(" + content + ")" : content));
        };
        // These elements are removed whole, so their content needs no capture group.
        for (std::string_view name : {"script", "style", "nav", "header", "footer", "aside"}) element(name, false);
        for (std::string_view name : {"pre", "h1", "h2", "h3", "h4", "h5", "h6", "ol", "ul", "(?:strong|b)", "(?:em|i)",
                                      "code", "blockquote", "title", "li"})
            element(name, true);
        // A single tag; `open` is what comes before the name's end.
        auto tag = [&](std::string_view open, std::string_view tail) {
            // The possessive run takes a final "/" as well: in "<br />" it consumes " /" and the
            // optional slash in `tail` matches nothing.
            f.emplace(fmt::format(R"((?i){}\b[^>]*{}>)", open, tail),
                      fmt::format(R"((?i){}\b[^>]*+(*SKIP){}>)", open, tail));
        };
        tag("<hr", "/?");
        tag("<br", "/?");
        tag("<p", "");
        tag("</?div", "");
        tag("</?span", "");
        // Group 1 holds all the attributes, from which the image step later picks src and alt.
        f.emplace(R"((?is)<img\b([^>]*)/?>)", R"((?is)<img\b([^>]*+)(*SKIP)/?>)");
        f.emplace(R"(<[^>]+>)", R"(<[^>]++(*SKIP)>)");
        // A "-" is consumed only when "->" does not follow, so the run halts at the first "-->".
        f.emplace(R"((?s)<!--.*?-->)", R"((?s)<!--(?:[^-]++|-(?!->))*+(*SKIP)-->)");
        // The first href attribute (with its '=' and quote) before the tag's '>' decides: when the
        // rest fails from there, it fails from every later start up to where it stopped. A tag with
        // none is skipped up to its '>'.
        f.emplace(R"((?is)<a\b[^>]*?href\s*=\s*["']([^"']*)["'][^>]*>(.*?)</a\s*>)",
                  R"((?is)<a\b(?:[^>]*?(?=href\s*=\s*["'])|[^>]*+(*SKIP)(*FAIL))href\s*=\s*["']([^"']*+)(*SKIP))"
                  R"(["'][^>]*+(*SKIP)>((?:[^<]++|<(?!/a\s*>))*+)(*SKIP)</a\s*>)");
        return f;
    }();
    return forms;
}

// Throws for a pattern the table lacks, so a pattern edited in one place but not the other fails
// on first use instead of quietly running in its slow form.
std::string html_one_pass_pattern(std::string_view plain) {
    const auto& forms = html_one_pass_patterns();
    const auto it = forms.find(plain);
    if (it == forms.end()) throw std::logic_error("no one-pass form of the pattern " + std::string(plain));
    return it->second;
}

namespace {

using text::FixedRegex;
using text::RegexMatch;

FixedRegex one_pass(std::string_view plain) { return FixedRegex(html_one_pass_pattern(plain)); }

// Members built through one_pass must match a table key exactly. The src, alt, p_close, blank_run
// and line_feeds patterns have no entry there and are compiled as written.
struct Patterns {
    FixedRegex script = one_pass(R"((?is)<script\b[^>]*>.*?</script\s*>)");
    FixedRegex style = one_pass(R"((?is)<style\b[^>]*>.*?</style\s*>)");
    FixedRegex comment = one_pass(R"((?s)<!--.*?-->)");
    FixedRegex nav = one_pass(R"((?is)<nav\b[^>]*>.*?</nav\s*>)");
    FixedRegex header = one_pass(R"((?is)<header\b[^>]*>.*?</header\s*>)");
    FixedRegex footer = one_pass(R"((?is)<footer\b[^>]*>.*?</footer\s*>)");
    FixedRegex aside = one_pass(R"((?is)<aside\b[^>]*>.*?</aside\s*>)");
    FixedRegex pre = one_pass(R"((?is)<pre\b[^>]*>(.*?)</pre\s*>)");
    // Index l - 1 holds the pattern for level l. Pointers let the array exist before the loop
    // fills it.
    std::array<std::unique_ptr<FixedRegex>, 6> headings = [] {
        std::array<std::unique_ptr<FixedRegex>, 6> h;
        for (int l = 1; l <= 6; ++l)
            h[l - 1] = std::make_unique<FixedRegex>(
                html_one_pass_pattern(fmt::format(R"((?is)<h{0}\b[^>]*>(.*?)</h{0}\s*>)", l)));
        return h;
    }();
    FixedRegex ol = one_pass(R"((?is)<ol\b[^>]*>(.*?)</ol\s*>)");
    FixedRegex ul = one_pass(R"((?is)<ul\b[^>]*>(.*?)</ul\s*>)");
    FixedRegex bold = one_pass(R"((?is)<(?:strong|b)\b[^>]*>(.*?)</(?:strong|b)\s*>)");
    FixedRegex em = one_pass(R"((?is)<(?:em|i)\b[^>]*>(.*?)</(?:em|i)\s*>)");
    FixedRegex code = one_pass(R"((?is)<code\b[^>]*>(.*?)</code\s*>)");
    FixedRegex link = one_pass(R"((?is)<a\b[^>]*?href\s*=\s*["']([^"']*)["'][^>]*>(.*?)</a\s*>)");
    FixedRegex img = one_pass(R"((?is)<img\b([^>]*)/?>)");
    FixedRegex src{R"((?i)src\s*=\s*["']([^"']*)["'])"};
    FixedRegex alt{R"((?i)alt\s*=\s*["']([^"']*)["'])"};
    FixedRegex blockquote = one_pass(R"((?is)<blockquote\b[^>]*>(.*?)</blockquote\s*>)");
    FixedRegex hr = one_pass(R"((?i)<hr\b[^>]*/?>)");
    FixedRegex br = one_pass(R"((?i)<br\b[^>]*/?>)");
    FixedRegex p_open = one_pass(R"((?i)<p\b[^>]*>)");
    FixedRegex p_close{R"((?i)</p\s*>)"};
    FixedRegex div = one_pass(R"((?i)</?div\b[^>]*>)");
    FixedRegex span = one_pass(R"((?i)</?span\b[^>]*>)");
    FixedRegex title = one_pass(R"((?is)<title\b[^>]*>(.*?)</title\s*>)");
    FixedRegex any_tag = one_pass(R"(<[^>]+>)");
    FixedRegex blank_run{R"([ \t]{2,})"};
    FixedRegex line_feeds{R"(\n{3,})"};
    FixedRegex li = one_pass(R"((?is)<li\b[^>]*>(.*?)</li\s*>)");
};

const Patterns& patterns() {
    // Built on the first call and shared from then on; C++ makes the initialisation of a local
    // static thread-safe.
    static const Patterns p;
    return p;
}

std::string_view group(std::string_view text, const std::vector<RegexMatch>& g, std::size_t i) {
    // A group that took no part in the match, or an index past the last group, reads as empty
    // text.
    if (i >= g.size() || g[i].start == std::string_view::npos) return {};
    return text.substr(g[i].start, g[i].end - g[i].start);
}

// Changes only A to Z, so the length and the bytes of multi-byte characters stay the same and
// offsets hold in both spellings.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Finds the last `close`, ignoring ASCII case in the text, and returns the offset just past the
// next ">", or 0 when there is none. `close` itself must be lower case. In "<p>a</P >b" with "</p"
// the hit is at 4 and the ">" at 8, so the result is 9 and only the "b" is left out.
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

// Replaces the matches that lie within the closing limit. With no closing tag at all nothing can
// match, so the text comes back unchanged without running the regex. The groups passed to
// `replace` are offsets into `text`.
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
        // A "\r" goes only when "\n" follows: "a\r\nb\r" yields "a" and "b\r".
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
            // The step is tried on `r` first, so `q` stays at the start of the first character
            // that is not white space.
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
        // The space goes in only between words, so the result neither starts nor ends with one: "
        // a \n b " becomes "a b".
        if (!out.empty()) out.push_back(' ');
        out.append(s.substr(q, e - q));
        p = e;
    }
    return out;
}

// The NULs on both sides keep ordinary text from being taken for a placeholder, and no rewrite
// step between 6 and 28 matches on them.
std::string placeholder(std::size_t i) { return fmt::format("{}PRE_BLOCK_{}{}", '\0', i, '\0'); }

// Every placeholder in the text replaced by its code block, in one pass. The result is the one of
// replacing all of block 0's placeholders, then all of block 1's, and so on: where two placeholders
// share a NUL (only text imitating them can be written so), the one with the lower number is
// replaced, or of equal numbers the left one. An inserted block is not searched again, so code
// that contains a placeholder's text keeps it (searching it again could double the output with
// every block).
std::string restore_code_blocks(const std::string& t, const std::vector<std::string>& blocks) {
    // `start` is the opening NUL and `end` is one past the closing NUL, so two marks share a NUL
    // exactly when the second's start + 1 equals the first's end.
    struct Mark {
        std::size_t start, end, index;
        bool chosen = true;
    };
    constexpr std::string_view kName = "PRE_BLOCK_";
    std::vector<Mark> marks;
    // Resumes one byte after the NUL just tried, so that a closing NUL is also tested as the
    // opening one of a neighbour.
    for (std::size_t at = t.find('\0'); at != std::string::npos; at = t.find('\0', at + 1)) {
        std::size_t p = at + 1;
        if (t.compare(p, kName.size(), kName) != 0) continue;
        p += kName.size();
        const std::size_t digits = p;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
        // Accepts only what placeholder() can write: at least one digit, no leading zero, and a
        // closing NUL.
        if (p == digits || p == t.size() || t[p] != '\0' || (t[digits] == '0' && p - digits > 1)) continue;
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(t.data() + digits, t.data() + p, index);
        // Numbers too large for size_t or without a block stay in the text as they are.
        if (ec != std::errc() || index >= blocks.size()) continue;
        marks.push_back({at, p + 1, index});
    }
    // Runs of placeholders that each share a NUL with the next: the lowest number goes first and
    // takes its neighbours' NULs.
    std::vector<std::size_t> order;
    for (std::size_t first = 0; first < marks.size();) {
        std::size_t last = first + 1;
        while (last < marks.size() && marks[last].start + 1 == marks[last - 1].end) ++last;
        if (last - first > 1) {
            order.clear();
            for (std::size_t k = first; k < last; ++k) {
                order.push_back(k);
                marks[k].chosen = false;
            }
            // Take block 1's placeholder at 0 to 13 and block 0's at 12 to 25, sharing the NUL at
            // 12. Block 0 sorts first and is chosen, which marks its neighbour as taken; the
            // output is the first 12 characters followed by block 0.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return marks[a].index != marks[b].index ? marks[a].index < marks[b].index : a < b;
            });
            std::vector<bool> taken(last - first, false);
            for (std::size_t k : order) {
                if (taken[k - first]) continue;
                marks[k].chosen = true;
                taken[k - first] = true;
                if (k > first) taken[k - 1 - first] = true;
                if (k + 1 < last) taken[k + 1 - first] = true;
            }
        }
        first = last;
    }
    if (marks.empty()) return t;
    std::string out;
    std::size_t copied = 0;
    for (const Mark& m : marks) {
        // A mark not chosen is left to the next append, which copies what remains of its text.
        if (!m.chosen) continue;
        out.append(t, copied, m.start - copied);
        out += blocks[m.index];
        copied = m.end;
    }
    out.append(t, copied);
    return out;
}

}  // namespace

// Tags vanish without leaving a space, then white space collapses: " <b>x</b>\n y " gives "x y".
// Entities are left alone, for html_to_markdown decodes them later.
std::string clean_inline_text(std::string_view fragment) {
    return collapse_white_space(patterns().any_tag.replace_all(fragment, ""));
}

std::string render_list_items(std::string_view inner, bool ordered) {
    const Patterns& p = patterns();
    std::string out = "\n\n";
    // Advances only for items with text, so an empty <li> leaves no gap: "a", empty, "b" become
    // "1. a" and "2. b".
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
        // Continues after the match; the + 1 would step over an empty one, so the loop cannot
        // stall.
        from = (*g)[0].end > (*g)[0].start ? (*g)[0].end : (*g)[0].end + 1;
    }
    out += "\n";
    return out;
}

// Gives nullopt without a complete title element, but an empty string for a blank one, so the
// caller tests for both.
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
    // Scripts, styles and comments go first, so that markup inside them is not taken for page
    // content by the later steps.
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
    // The groups index `t`, which keeps its old value until rewrite has returned the new string;
    // the later steps rely on this too.
    t = rewrite(p.pre, t, "</pre", [&](const std::vector<RegexMatch>& g) {
        const std::string_view inner = group(t, g, 1);
        std::string_view code = inner;
        const std::string_view lead = core::trim_white_space_start(inner);
        const std::size_t gt = lead.find('>');
        if (lead.starts_with("<code") && gt != std::string_view::npos) {
            const std::string_view rest = lead.substr(gt + 1);
            std::string lower(rest);
            for (char& c : lower) c = ascii_lower(c);
            // The last "</code>" ends the code. Its offset in the lowered copy is valid in `rest`
            // because lowering keeps the length.
            const std::size_t close = lower.rfind("</code>");
            if (close != std::string::npos) code = rest.substr(0, close);
        }
        std::string decoded = text::decode_html_entities(code);
        while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
        while (!decoded.empty() && decoded.back() == ' ') decoded.pop_back();
        // The block's index is its number in the placeholder, so blocks must only ever be
        // appended. Entities are decoded here because step 24 will not see this text.
        blocks.push_back("```\n" + decoded + "\n```");
        return "\n\n" + placeholder(blocks.size() - 1) + "\n\n";
    });
    for (int l = 1; l <= 6; ++l) {                              // 7
        // Inline tags in a heading are stripped here, before bold and emphasis run, so "<h2>a
        // <b>b</b></h2>" becomes "## a b".
        t = rewrite(*p.headings[l - 1], t, fmt::format("</h{}", l), [&](const std::vector<RegexMatch>& g) {
            return "\n\n" + std::string(static_cast<std::size_t>(l), '#') + " " + clean_inline_text(trimmed(group(t, g, 1))) +
                   "\n\n";
        });
    }
    t = rewrite(p.ol, t, "</ol", [&](const auto& g) { return render_list_items(group(t, g, 1), true); });   // 8
    t = rewrite(p.ul, t, "</ul", [&](const auto& g) { return render_list_items(group(t, g, 1), false); });  // 9
    {                                                           // 10
        // Either tag may close the element, so the further of the two limits applies. "</b" also
        // hits tags such as "</body", which only widens the range searched.
        const std::size_t limit = std::max(closing_limit(t, "</strong"), closing_limit(t, "</b"));
        if (limit > 0)
            t = p.bold.replace_each(t, [&](const auto& g) { return "**" + trimmed(group(t, g, 1)) + "**"; }, limit);
    }
    {                                                           // 11
        // Runs on the result of the bold step: "<b><i>x</i></b>" is "**<i>x</i>**" by now and
        // becomes "***x***".
        const std::size_t limit = std::max(closing_limit(t, "</em"), closing_limit(t, "</i"));
        if (limit > 0)
            t = p.em.replace_each(t, [&](const auto& g) { return "*" + trimmed(group(t, g, 1)) + "*"; }, limit);
    }
    t = rewrite(p.code, t, "</code", [&](const auto& g) { return "`" + std::string(group(t, g, 1)) + "`"; });  // 12
    // Cleaning the label also strips images, because step 14 has not run yet. A link around only
    // an image thus has an empty label and shows its address: "[u](u)".
    t = rewrite(p.link, t, "</a", [&](const auto& g) {                                                        // 13
        const std::string href(group(t, g, 1));
        std::string label = clean_inline_text(trimmed(group(t, g, 2)));
        if (label.empty()) label = href;
        return "[" + label + "](" + href + ")";
    });
    // An image has no closing tag to bound the search, so replace_each runs over the whole text.
    // The attributes may come in either order, and a missing one becomes empty.
    t = p.img.replace_each(t, [&](const auto& g) {                                                            // 14
        const std::string_view attrs = group(t, g, 1);
        auto s = p.src.find_groups(attrs);
        auto a = p.alt.find_groups(attrs);
        const std::string src = s ? std::string(group(attrs, *s, 1)) : std::string();
        const std::string alt = a ? std::string(group(attrs, *a, 1)) : std::string();
        return "![" + alt + "](" + src + ")";
    });
    // Each line with text gets "> " and blank lines stay empty: "a\n\n b" becomes "> a\n\n> b".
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
    // Writes the backslash form of a Markdown line break; the form with two trailing spaces would
    // be lost in step 26.
    t = p.br.replace_all(t, "\\\n");                            // 17
    t = p.p_open.replace_all(t, "\n\n");                        // 18
    t = p.p_close.replace_all(t, "\n\n");                       // 19
    t = p.div.replace_all(t, "\n");                             // 20
    t = p.span.replace_all(t, "");                              // 21
    // Must come before step 23, which would drop only the tags and leave the title's text in the
    // body.
    t = remove_elements(p.title, t, "</title");                 // 22
    t = p.any_tag.replace_all(t, "");                           // 23
    // Must follow the tag removal, or an escaped "&lt;b&gt;" would turn into a tag and disappear.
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
    // Works because step 26 has emptied the lines of white space: "a\n \n \nb" is "a\n\n\nb" by
    // now and becomes "a\n\nb".
    t = p.line_feeds.replace_all(t, "\n\n");                    // 27
    // Only now are the blocks clear of the steps that strip tags, decode entities and squeeze
    // spaces, so indentation and text such as "<b>" survive in code.
    t = restore_code_blocks(t, blocks);                         // 28
    return trimmed(t);                                          // 29
}

core::Document HtmlToMarkdownTransformer::transform_document(core::Document document) const {
    // Read before the content is replaced, since the conversion removes the title element.
    const auto title = extract_html_title(document.content);
    document.content = html_to_markdown(document.content, strip_boilerplate);
    document.score.reset();
    // Metadata that is not an object is replaced by a fresh one, as it could not take the title
    // key. A title found in the page overwrites an existing "title".
    nlohmann::json meta = keep_metadata && document.metadata.get().is_object() ? document.metadata.take()
                                                                                : nlohmann::json::object();
    if (title && !title->empty()) meta["title"] = *title;
    document.metadata = std::move(meta);
    return document;
}

void HtmlToMarkdownTransformer::transform(Documents& documents) const {
    // Each document is moved out and its result moved back into the same slot, so order and count
    // do not change.
    for (auto& d : documents) d = transform_document(std::move(d));
}

}  // namespace corvane::loaders
