// HTML to readable plain text, by patterns over the text (no document tree), so any input works,
// well-formed or not.
#pragma once

#include <string>
#include <string_view>

namespace corvane::text {

// Drops scripts, styles and comments (and, with strip_boilerplate, nav, header, footer and aside
// elements) with their content, turns block tags into line breaks and every other tag into a
// space, then normalises white space. Entities are left as they are.
std::string html_to_text(std::string_view html, bool strip_boilerplate);

// Decodes &amp; &lt; &gt; &quot; &apos; &nbsp; (in that order, so "&amp;lt;" becomes "<") and
// decimal or lower-case-x hexadecimal references to Unicode scalar values; anything else stays.
std::string decode_html_entities(std::string_view text);

// Runs of two or more blanks (space, tab) become one space, lines are trimmed, more than one
// empty line in a row becomes one, and the whole text is trimmed.
std::string normalize_text_whitespace(std::string_view text);

}  // namespace corvane::text
