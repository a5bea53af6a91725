// Lenient readers for the plain-text shapes models answer in when asked for a list, a yes/no
// answer or a Markdown table. They look for the shape anywhere in the reply and skip what does not
// fit, so only `parse_boolean` can fail. Lines are cut as `split_lines` does; trimming removes
// Unicode white space.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvane::parsers {

// Trims the item; then, when at least two characters remain and the first and the last are the
// same quote (' or "), drops that one pair.
std::string clean_list_item(std::string_view item);

// The items of the line with the most commas (a tie goes to the later line): a lead-in up to the
// first piece's last ':' and the sentence end of the last piece (from its first '.', '!' or '?')
// dropped, empty items dropped. A line without commas gives that one item, trailing '.' and '!'
// removed.
std::vector<std::string> parse_comma_list(std::string_view text);

// Items of lines that start, after leading white space, with "- ", "* ", "+ " or "• ". An item
// that cleaning leaves empty (a pair of quotes) is kept; a line with nothing after the marker is not.
std::vector<std::string> parse_markdown_list(std::string_view text);

// Items of lines that start with a run of ASCII digits followed by '.', ')', ':', " -" or " –".
std::vector<std::string> parse_numbered_list(std::string_view text);

// The first word (a run of ASCII letters, digits and '_') that is a yes-word or a no-word decides;
// without one, the Parse error "parse_boolean: no yes/no token found in <quoted input>".
core::Result<bool> parse_boolean(std::string_view text);

struct MarkdownTable {
    std::vector<std::string> headers;                       // in column order
    std::vector<std::map<std::string, std::string>> rows;   // header text -> cell
};

// The cells of one table line: outer pipes dropped, cut at pipes outside backtick code spans,
// each cell trimmed. n separating pipes give n + 1 cells.
std::vector<std::string> split_table_row(std::string_view line);

// Every table of the text in order: a header line, a separator line of :?-+:? cells, then the
// following lines that hold a pipe outside code spans. Short rows get empty cells, extra cells are
// dropped, and of two headers with the same text the later column's cell wins.
std::vector<MarkdownTable> parse_markdown_tables(std::string_view text);

}  // namespace corvane::parsers
