// An RFC 4180 reader over a text held in memory.
//
// Records end at a line feed or a carriage return + line feed; a line that is entirely empty is
// skipped. A quoted field may hold delimiters, line breaks and doubled quotes (""). A quote inside
// an unquoted field is an ordinary character; after a closing quote only a delimiter or the end of
// the record may follow, and a quote left open at the end of the input is an error. Fields must be
// valid UTF-8. Fields are not trimmed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::loaders {

class CsvReader {
public:
    CsvReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

    // The next record into `fields`: true, false at the end, or the error text.
    std::expected<bool, std::string> next(std::vector<std::string>& fields);
    // 1-based line on which the last record started.
    std::size_t record_line() const noexcept { return record_line_; }

private:
    std::string_view text_;
    char delimiter_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
};

}  // namespace corvane::loaders
