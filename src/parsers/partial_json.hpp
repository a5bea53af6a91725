// Closing a JSON document that was cut off: the prefix a model has streamed so far, or output that
// hit a token limit. Only structure is completed (an open string, a dangling key, a trailing ',' or
// ':', open arrays and objects); a number, literal or key cut in the middle is not. Nothing here
// fails: what cannot be made readable gives nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::parsers {

// The repair proper, for a text that begins at the document. An empty text gives an empty text.
std::string close_partial_json(std::string_view text);

// The text from its first '{' or '[' on, closed; nothing when it has neither. Text after a
// complete document stays in place.
std::optional<std::string> repair_partial_json(std::string_view text);

// The value of the repaired text read with the strict reader, or nothing. A number that runs to
// the very end of the text may still grow ("[1, 2, 3" can go on to "34"), so it gives nothing too.
std::optional<nlohmann::json> parse_partial_json(std::string_view text);
// The text parse_partial_json reads, for callers with a reader of their own: the repaired text, or
// nothing when there is no '{' or '[' or the text ends inside a number.
std::optional<std::string> partial_json_text(std::string_view text);

}  // namespace corvane::parsers
