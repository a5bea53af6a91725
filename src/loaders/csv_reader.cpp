/*
 * Splits text held in memory into records, one per successful call of next, which moves a cursor
 * and a line counter forward through the view. next skips empty lines, then reads fields until a
 * line break or the end of the text, with at_break and skip_break treating the kinds of line break
 * alike. The view is not a copy, so the text must outlive the reader.
 */
#include "loaders/csv_reader.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::loaders {
namespace {

// Most cells are ASCII, or nearly: a cell of ASCII only passes one check that the compiler
// vectorises, and in any other only the bytes past 0x7F go through the sequence decoding.
bool valid_text(std::string_view s) noexcept {
    unsigned char any = 0;
    for (const char c : s) any |= static_cast<unsigned char>(c);
    if (any < 0x80) return true;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = core::utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

CsvReader::CsvReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

bool CsvReader::at_break() const noexcept {
    return pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r');
}

void CsvReader::skip_break() noexcept {
    // CR LF advances two bytes yet counts as one line. The caller must know that a break stands
    // here, since text_[pos_] is read without a bounds test.
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
}

std::expected<bool, std::string> CsvReader::next(std::vector<std::string>& fields) {
    while (at_break()) skip_break();  // empty lines
    if (pos_ >= text_.size()) {
        fields.clear();
        return false;
    }
    record_line_ = line_;
    std::size_t n = 0;
    for (;;) {
        // The list grows here and is cut to n at the end of the record, so a shorter record leaves
        // no stale fields behind.
        if (n == fields.size()) fields.emplace_back();
        std::string& field = fields[n++];
        field.clear();
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            for (;;) {
                const std::size_t quote = text_.find('"', pos_);
                if (quote == std::string_view::npos)
                    return std::unexpected(fmt::format("line {}: quoted field is not closed", record_line_));
                // A CR before LF is left for the LF to count. Reading i + 1 stays in range because
                // i is below quote.
                for (std::size_t i = pos_; i < quote; ++i)
                    if (text_[i] == '\n' || (text_[i] == '\r' && text_[i + 1] != '\n')) ++line_;
                field.append(text_.data() + pos_, quote - pos_);
                pos_ = quote + 1;
                // In "a""b" the first pass appends a, the doubled quote adds one quote character,
                // and the next pass appends b.
                if (pos_ < text_.size() && text_[pos_] == '"') {
                    field.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            if (pos_ < text_.size() && text_[pos_] != delimiter_ && !at_break())
                return std::unexpected(fmt::format("line {}: unexpected character after a closing quote", line_));
        } else {
            const std::size_t start = pos_;
            while (pos_ < text_.size()) {
                const char c = text_[pos_];
                if (c == delimiter_ || c == '\n' || c == '\r') break;
                ++pos_;
            }
            field.assign(text_.data() + start, pos_ - start);
        }
        if (!valid_text(field))
            return std::unexpected(fmt::format("line {}: field {} is not valid UTF-8", record_line_, n));
        // A delimiter at the very end of the text still opens another field, so "a," gives a and
        // an empty field.
        if (pos_ < text_.size() && text_[pos_] == delimiter_) {
            ++pos_;
            continue;
        }
        if (pos_ < text_.size()) skip_break();  // end of the record
        fields.resize(n);
        return true;
    }
}

}  // namespace corvane::loaders
