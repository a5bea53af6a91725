/*
 * Maps language names to enum values, and those to the separator lists that steer recursive
 * cutting. parse_language searches the alias table, and language_separators picks one of the
 * constant arrays. The lists run from structural openers through blank lines, line feeds and
 * spaces to the empty string, at which the recursive splitter stops searching and cuts by size.
 * The spans handed out refer to static arrays, so they stay valid for the whole run. A new
 * language needs an enumerator, its names, a switch case and a place in the error text.
 */
#include "splitters/language.hpp"

#include <array>

#include <fmt/format.h>

namespace corvane::splitters {
namespace {

using namespace std::string_view_literals;

// The leading line feed ties a keyword to the start of a line, and the trailing space keeps "\ndef
// " from matching "\ndefault". "\n\tdef " reaches methods indented by one tab.
constexpr std::array kPython{"\nclass "sv, "\ndef "sv, "\n\tdef "sv, "\n\n"sv, "\n"sv, " "sv, ""sv};
constexpr std::array kRust{"\nfn "sv,   "\nimpl "sv, "\nstruct "sv, "\nenum "sv, "\ntrait "sv,
                           "\nmod "sv,  "\n\n"sv,    "\n"sv,        " "sv,       ""sv};
constexpr std::array kScript{"\nfunction "sv, "\nclass "sv,  "\nconst "sv, "\nlet "sv,
                             "\nvar "sv,      "\nexport "sv, "\nimport "sv, "\n\n"sv,
                             "\n"sv,          " "sv,         ""sv};
constexpr std::array kGo{"\nfunc "sv,    "\ntype "sv, "\nvar "sv, "\nconst "sv, "\npackage "sv,
                         "\n\n"sv,       "\n"sv,      " "sv,      ""sv};
constexpr std::array kJava{"\nclass "sv,   "\ninterface "sv, "\nenum "sv, "\npublic "sv,
                           "\nprotected "sv, "\nprivate "sv, "\nstatic "sv, "\n\n"sv,
                           "\n"sv,        " "sv,           ""sv};
// C++ functions have no keyword of their own, so common return types at the start of a line mark
// them.
constexpr std::array kCpp{"\nclass "sv, "\nstruct "sv, "\nnamespace "sv, "\ntemplate "sv, "\nvoid "sv,
                          "\nint "sv,   "\nfloat "sv,  "\ndouble "sv,    "\nbool "sv,     "\n\n"sv,
                          "\n"sv,       " "sv,         ""sv};
constexpr std::array kRuby{"\ndef "sv, "\nclass "sv, "\nmodule "sv, "\n\n"sv, "\n"sv, " "sv, ""sv};
constexpr std::array kPhp{"\nfunction "sv, "\nclass "sv, "\ninterface "sv, "\ntrait "sv,
                          "\n\n"sv,        "\n"sv,       " "sv,             ""sv};
// The space after the hashes keeps the levels apart: "\n# " is not found in "\n## Title", so level
// 1 is tried before level 2.
constexpr std::array kMarkdown{"\n# "sv,      "\n## "sv,     "\n### "sv, "\n#### "sv, "\n##### "sv, "\n###### "sv,
                               "\n```\n"sv, "\n\n"sv,     "\n"sv,     " "sv,       ""sv};
// Tags can stand anywhere in a line, so they have no leading line feed. The others are left open
// to admit attributes; "<p>" is closed, which keeps "<pre>" out.
constexpr std::array kHtml{"<body"sv, "<div"sv, "<section"sv, "<article"sv, "<header"sv, "<footer"sv,
                           "<nav"sv,  "<aside"sv, "<table"sv, "<ul"sv,      "<ol"sv,     "<p>"sv,
                           "<br"sv,   "\n\n"sv,  "\n"sv,      " "sv,        ""sv};

struct Name {
    std::string_view name;
    Language language;
};
// Names have to be in lower case here, since the input is lowered before it is compared.
constexpr Name kNames[] = {
    {"python", Language::Python},   {"py", Language::Python},     {"rust", Language::Rust},
    {"rs", Language::Rust},         {"javascript", Language::JavaScript}, {"js", Language::JavaScript},
    {"typescript", Language::TypeScript}, {"ts", Language::TypeScript}, {"go", Language::Go},
    {"golang", Language::Go},       {"java", Language::Java},     {"cpp", Language::Cpp},
    {"c++", Language::Cpp},         {"ruby", Language::Ruby},     {"rb", Language::Ruby},
    {"php", Language::Php},         {"markdown", Language::Markdown}, {"md", Language::Markdown},
    {"html", Language::Html},       {"htm", Language::Html},
};

}  // namespace

std::expected<Language, std::string> parse_language(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        // Bytes of multi-byte characters lie outside A–Z and pass unchanged. Nothing is trimmed,
        // so "PY" is found and " py" is not.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& n : kNames) {
        if (n.name == lower) return n.language;
    }
    return std::unexpected(fmt::format(
        "unknown language: '{}' (supported: python, rust, javascript, typescript, go, java, cpp, ruby, php, "
        "markdown, html)",
        lower));
}

std::span<const std::string_view> language_separators(Language language) {
    switch (language) {
        case Language::Python: return kPython;
        case Language::Rust: return kRust;
        case Language::JavaScript:
        case Language::TypeScript: return kScript;
        case Language::Go: return kGo;
        case Language::Java: return kJava;
        case Language::Cpp: return kCpp;
        case Language::Ruby: return kRuby;
        case Language::Php: return kPhp;
        case Language::Markdown: return kMarkdown;
        case Language::Html: return kHtml;
    }
    // Reached just for a value outside the enumerators, as each of them has a case above.
    return kPython;
}

}  // namespace corvane::splitters
