/*
 * Splits source code so that chunks begin at definitions where they can. A regular expression per
 * language finds the definitions, and their offsets cut the text into consecutive segments, which
 * are packed greedily into chunks of at most the fallback splitter's chunk size. A segment too
 * large by itself, or a text with no cut past its start, goes to the recursive fallback instead.
 */
#include "splitters/code.hpp"

#include <memory>
#include <stdexcept>

#include <re2/re2.h>

#include "text/re2_unicode.hpp"

namespace corvane::splitters {
namespace {

// Written for a Unicode engine; `\w` and `\s` are rewritten for RE2 so that `def αβ():` counts.
const char* definition_pattern(Language language) {
    // Each pattern starts at a line's beginning and takes in its indentation, so a cut keeps the
    // indent with its definition, and indented definitions are cut points too.
    switch (language) {
        case Language::Python: return R"((?m)^[ \t]*(?:async[ \t]+)?(?:def|class)[ \t]+\w)";
        case Language::Rust:
            return R"((?m)^[ \t]*(?:pub(?:\([^)]*\))?[ \t]+)?(?:async[ \t]+)?(?:unsafe[ \t]+)?(?:fn|struct|enum|trait|impl|mod|union|type|const|static)[ \t]+\w)";
        case Language::JavaScript:
        case Language::TypeScript:
            return R"((?m)^[ \t]*(?:export[ \t]+)?(?:default[ \t]+)?(?:async[ \t]+)?(?:function[ \t]*\*?|class|const|let|var)[ \t]+\w)";
        case Language::Go: return R"((?m)^[ \t]*(?:func|type|var|const)[ \t]+(?:\([^)]*\)[ \t]+)?\w)";
        case Language::Java:
            return R"((?m)^[ \t]*(?:public|protected|private|static|final|abstract)[ \t]+[\w<>\[\],?\s]+\w[ \t]*[\(\{])";
        case Language::Cpp:
            return R"((?m)^[ \t]*(?:class|struct|namespace|template|void|int|float|double|bool|char|auto|long|short|unsigned)[ \t]+\w)";
        case Language::Ruby: return R"((?m)^[ \t]*(?:def|class|module)[ \t]+\w)";
        case Language::Php: return R"((?m)^[ \t]*(?:function|class|interface|trait)[ \t]+\w)";
        case Language::Markdown:
        case Language::Html: return nullptr;  // no definitions: always the recursive fallback
    }
    return nullptr;
}

const RE2* compiled(Language language) {
    // Compiled once, on first use, and indexed by the enumerator's value: Html has to stay the
    // last Language, and a language without a pattern keeps an empty entry so that later ones do
    // not shift.
    static const auto patterns = [] {
        std::vector<std::unique_ptr<RE2>> v;
        for (int l = 0; l <= static_cast<int>(Language::Html); ++l) {
            const char* p = definition_pattern(static_cast<Language>(l));
            if (!p) {
                v.emplace_back();
                continue;
            }
            RE2::Options options;
            options.set_log_errors(false);
            auto re = std::make_unique<RE2>(text::re2_unicode_classes(p), options);
            if (!re->ok()) throw std::logic_error("valid regex");
            v.push_back(std::move(re));
        }
        return v;
    }();
    return patterns[static_cast<std::size_t>(language)].get();
}

}  // namespace

std::vector<std::size_t> definition_starts(Language language, std::string_view text) {
    std::vector<std::size_t> out;
    const RE2* re = compiled(language);
    if (!re) return out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos < text.size() && re->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
        out.push_back(start);
        // The search goes on past the match: `def ab` at 0 matches the five bytes `def a`, so the
        // next one starts at 5. The 1 for an empty match keeps the loop moving.
        pos = start + (match.empty() ? 1 : match.size());
    }
    return out;
}

CodeSplitter::CodeSplitter(Language language, std::size_t chunk_size, std::size_t chunk_overlap)
    : language_(language), fallback_(RecursiveCharacterSplitter::for_language(language, chunk_size, chunk_overlap)) {}

std::vector<std::string> CodeSplitter::split_text(std::string_view text) const {
    if (text.empty()) return {};
    // 0 is a cut so that text before the first definition is kept; a definition at 0 is skipped
    // below, or it would add an empty segment.
    std::vector<std::size_t> cuts{0};
    for (std::size_t at : definition_starts(language_, text)) {
        if (at != 0) cuts.push_back(at);
    }
    if (cuts.size() == 1) return fallback_.split_text(text);

    const std::size_t limit = fallback_.chunk_size();
    std::vector<std::string> chunks;
    std::string_view pending;
    auto emit_pending = [&] {
        if (!pending.empty()) chunks.emplace_back(pending);
        pending = {};
    };
    // With a limit of 100 and segments of 40, 50, 30 and 120 bytes, the first two join as 90; 30
    // more would make 120, so the 90 are emitted and the 30 wait. The 120 flushes them first, to
    // keep the text's order, and is then split by the fallback.
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::size_t end = i + 1 < cuts.size() ? cuts[i + 1] : text.size();
        const std::string_view segment = text.substr(cuts[i], end - cuts[i]);
        if (segment.size() > limit) {
            emit_pending();
            for (auto& c : fallback_.split_recursive(segment, 0)) {
                if (!is_blank(c)) chunks.push_back(std::move(c));
            }
        } else if (pending.size() + segment.size() > limit) {
            emit_pending();
            pending = segment;
        } else {
            // Segments are consecutive, so the pending chunk stays one slice of the text.
            pending = pending.empty() ? segment : std::string_view(pending.data(), pending.size() + segment.size());
        }
    }
    emit_pending();
    // Done before split_documents numbers the texts, so blanks dropped here leave no gap in
    // chunk_index.
    std::erase_if(chunks, [](const std::string& c) { return is_blank(c); });
    return chunks;
}

std::vector<core::Document> CodeSplitter::split_documents(std::span<const core::Document> documents) const {
    return split_documents_parallel(documents,
                                    [this](const core::Document& d) { return chunk_documents(d, split_text(d.content)); });
}

}  // namespace corvane::splitters
