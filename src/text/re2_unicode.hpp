// RE2 reads `\d`, `\s` and `\w` as ASCII classes; patterns written for Unicode text expect the
// Unicode ones. These helpers rewrite a pattern so that RE2 gives them their Unicode meaning.
#pragma once

#include <string>
#include <string_view>

namespace corvane::text {

// The members of Unicode White_Space and of the word characters (letters, marks, decimal digits,
// letter numbers, connector punctuation, the two joiners), as bodies of an RE2 character class.
inline constexpr std::string_view kRe2SpaceBody =
    R"(\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
inline constexpr std::string_view kRe2WordBody = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";

// `pattern` with `\d \D \s \S \w \W` (outside classes, and `\d \s \w` inside them) rewritten into
// their Unicode classes; every other escape is kept as RE2 reads it.
std::string re2_unicode_classes(std::string_view pattern);

}  // namespace corvane::text
