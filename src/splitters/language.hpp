// The programming languages the code-aware splitters know, with their separator lists.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::splitters {

enum class Language { Python, Rust, JavaScript, TypeScript, Go, Java, Cpp, Ruby, Php, Markdown, Html };

// Matches `name` after lower-casing its ASCII letters ("Python", "PY", "c++", "golang", …). An
// unknown name gives the text "unknown language: '{}' (supported: …)" with the lower-cased name.
std::expected<Language, std::string> parse_language(std::string_view name);

// The separators the recursive splitter tries for `language`, most structural first.
std::span<const std::string_view> language_separators(Language language);

}  // namespace corvane::splitters
