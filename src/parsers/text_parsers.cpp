/*
 * Pulls lists, a yes/no answer and tables out of free text. The list and table readers cut the
 * text with split_lines and work on views of it, copying into strings only what they return. List
 * items go through clean_list_item. For tables, is_table_line and split_cells apply the same
 * backtick rule, so they agree on which pipes count, and a header is accepted only when a
 * separator line follows it.
 */
#include "parsers/text_parsers.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/quoted.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "parsers/lines.hpp"

namespace corvane::parsers {

using core::trim_white_space;

std::string clean_list_item(std::string_view item) {
    std::string_view s = trim_white_space(item);
    // The length test keeps a lone quote character from being taken as both ends of a pair. White
    // space inside the quotes stays, since trimming happens before they are removed.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        s = s.substr(1, s.size() - 2);
    }
    return std::string(s);
}

std::vector<std::string> parse_comma_list(std::string_view text) {
    const auto lines = split_lines(text);
    // Needed before lines.front(), which must not be called on an empty vector.
    if (lines.empty()) return {};
    std::string_view chosen = lines.front();
    auto commas = [](std::string_view l) { return std::count(l.begin(), l.end(), ','); };
    auto best = commas(chosen);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto n = commas(lines[i]);
        // The later line wins a tie because a lead-in often has commas too: in "Here, as
        // asked:\nred, blue" both lines have one, and the second is chosen.
        if (n >= best) {
            best = n;
            chosen = lines[i];
        }
    }
    chosen = trim_white_space(chosen);
    std::vector<std::string> out;
    // With no comma in the text, each line tied with the one before it, so chosen is now the last
    // line: "Sure:\nred." gives the single item "red".
    if (best == 0) {
        while (!chosen.empty() && (chosen.back() == '.' || chosen.back() == '!')) chosen.remove_suffix(1);
        std::string item = clean_list_item(chosen);
        if (!item.empty()) out.push_back(std::move(item));
        return out;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = chosen.find(',', start);
        pieces.push_back(chosen.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // At least one comma was found, so there are two or more pieces and the front and back are
    // different ones. "Colors: red, green. Enjoy!" is cut to " red" and " green", and the spaces
    // go when the items are cleaned.
    if (auto colon = pieces.front().rfind(':'); colon != std::string_view::npos)
        pieces.front().remove_prefix(colon + 1);
    if (auto end = pieces.back().find_first_of("!.?"); end != std::string_view::npos)
        pieces.back() = pieces.back().substr(0, end);
    for (auto piece : pieces) {
        std::string item = clean_list_item(piece);
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
}

std::vector<std::string> parse_markdown_list(std::string_view text) {
    // The space is part of each marker, so a rule such as "---" or a line opening with bold "**"
    // is not taken for an item.
    static constexpr std::string_view kMarkers[] = {"- ", "* ", "+ ", "\u2022 "};
    std::vector<std::string> out;
    for (auto line : split_lines(text)) {
        line = core::trim_white_space_start(line);
        bool matched = false;
        for (auto marker : kMarkers) {
            if (line.starts_with(marker)) {
                line.remove_prefix(marker.size());
                matched = true;
                break;
            }
        }
        if (!matched) continue;
        std::string_view rest = trim_white_space(line);
        if (rest.empty()) continue;
        out.push_back(clean_list_item(rest));
    }
    return out;
}

std::vector<std::string> parse_numbered_list(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : split_lines(text)) {
        line = core::trim_white_space_start(line);
        std::size_t digits = 0;
        while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
        // A line of digits alone is no item, and leaving here also guarantees that after[0] below
        // exists.
        if (digits == 0 || digits == line.size()) continue;
        std::string_view after = line.substr(digits);
        std::size_t delimiter = 0;
        // delimiter counts bytes to skip, not characters: the en dash takes three in UTF-8, so
        // with its space it is 4. For "12) pears" digits is 2 and delimiter is 1, which leaves "
        // pears" to be trimmed.
        if (after[0] == '.' || after[0] == ')' || after[0] == ':') delimiter = 1;
        else if (after.starts_with(" -")) delimiter = 2;
        else if (after.starts_with(" \u2013")) delimiter = 1 + std::string_view("\u2013").size();
        if (delimiter == 0) continue;
        std::string_view rest = trim_white_space(after.substr(delimiter));
        if (rest.empty()) continue;
        out.push_back(clean_list_item(rest));
    }
    return out;
}

core::Result<bool> parse_boolean(std::string_view text) {
    static constexpr std::string_view kYes[] = {"yes", "y", "true", "t", "1", "affirmative", "correct", "right"};
    static constexpr std::string_view kNo[] = {"no", "n", "false", "f", "0", "negative", "incorrect", "wrong"};
    auto word_char = [](char c) {
        // The underscore joins words, so "not_true" is one word and decides nothing. Bytes of
        // non-ASCII characters end a word.
        return is_ascii_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && word_char(text[end])) ++end;
        // No set word is longer than "affirmative" / "incorrect": longer words never decide.
        if (end - i <= 11) {
            std::string word = ascii_lowered(text.substr(i, end - i));
            if (std::find(std::begin(kYes), std::end(kYes), word) != std::end(kYes)) return true;
            if (std::find(std::begin(kNo), std::end(kNo), word) != std::end(kNo)) return false;
        }
        // Resuming after the whole word means its tail is never tried by itself: "untrue" is not
        // read as "true".
        i = end;
    }
    return core::fail(core::Error::parse("parse_boolean: no yes/no token found in " + core::quoted(text)));
}

namespace {

// The cells of a trimmed line with its outer pipes already removed.
std::vector<std::string> split_cells(std::string_view s) {
    std::vector<std::string> cells;
    bool in_code = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Each backtick flips the state, so a pipe between a pair stays in its cell: "a | `x|y` |
        // b" gives three cells. After an unpaired backtick the remaining pipes no longer cut.
        if (s[i] == '`') in_code = !in_code;
        else if (s[i] == '|' && !in_code) {
            cells.emplace_back(trim_white_space(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The piece after the last cut is added even when empty, so the result has at least one cell,
    // also for an empty line.
    cells.emplace_back(trim_white_space(s.substr(start)));
    return cells;
}

bool is_table_line(std::string_view line) {
    bool in_code = false;
    for (char c : trim_white_space(line)) {
        if (c == '`') in_code = !in_code;
        else if (c == '|' && !in_code) return true;
    }
    return false;
}

// Zero or more ':', one or more '-', zero or more ':'.
bool is_separator_cell(std::string_view cell) {
    std::size_t i = 0;
    while (i < cell.size() && cell[i] == ':') ++i;
    std::size_t dashes = i;
    while (i < cell.size() && cell[i] == '-') ++i;
    // At least one dash is required, so an empty cell or one of colons alone fails, while "---"
    // and ":-:" pass.
    if (i == dashes) return false;
    while (i < cell.size() && cell[i] == ':') ++i;
    return i == cell.size();
}

// A blank line is refused, because it splits into one empty cell. A line of dashes without pipes
// is accepted, and the number of cells is not compared with the header's.
bool is_separator(std::string_view line) {
    for (const auto& cell : split_table_row(line))
        if (!is_separator_cell(cell)) return false;
    return true;
}

}  // namespace

std::vector<std::string> split_table_row(std::string_view line) {
    std::string_view s = trim_white_space(line);
    // One pipe at most is removed from each end, so an empty outer cell survives: "|a||" becomes
    // "a|" and gives "a" and an empty cell.
    if (s.starts_with('|')) s.remove_prefix(1);
    if (s.ends_with('|')) s.remove_suffix(1);
    return split_cells(s);
}

std::vector<MarkdownTable> parse_markdown_tables(std::string_view text) {
    const auto lines = split_lines(text);
    std::vector<MarkdownTable> tables;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (!is_table_line(lines[i])) {
            ++i;
            continue;
        }
        // A header needs a line below it, so the last line cannot start a table; this also keeps
        // lines[i + 1] in range.
        if (i + 1 == lines.size()) break;
        if (!is_separator(lines[i + 1])) {
            // Moves on by one line only, so that the line just refused as a separator can still be
            // a header itself.
            ++i;
            continue;
        }
        MarkdownTable table;
        table.headers = split_table_row(lines[i]);
        std::size_t j = i + 2;
        // Rows run until a line without a counting pipe, and there may be none. A second table
        // that follows directly, with no such line between, is read as more rows of this one, its
        // header and separator included.
        for (; j < lines.size() && is_table_line(lines[j]); ++j) {
            auto cells = split_table_row(lines[j]);
            std::map<std::string, std::string> row;
            for (std::size_t c = 0; c < table.headers.size(); ++c)
                row[table.headers[c]] = c < cells.size() ? std::move(cells[c]) : std::string();
            table.rows.push_back(std::move(row));
        }
        tables.push_back(std::move(table));
        if (j >= lines.size()) break;
        // Line j has already failed the pipe test, so the search for the next table resumes there
        // without reading any row twice as a header.
        i = j;
    }
    return tables;
}

}  // namespace corvane::parsers
