// An RFC 4180 reader over a text held in memory.
//
// Records end at a line feed, a carriage return + line feed, or a carriage return alone (old Mac
// files); a line that is entirely empty is skipped. A UTF-8 byte order mark at the very start is
// skipped, so that it does not become part of the first header. A quoted field may hold
// delimiters, line breaks and doubled quotes (""). A quote inside an unquoted field is an ordinary
// character; after a closing quote only a delimiter or the end of the record may follow, and a
// quote left open at the end of the input is an error. Fields must be valid UTF-8. Fields are not
// trimmed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::loaders {

class CsvReader {
public:
    CsvReader(std::string_view text, char delimiter);

    // The next record into `fields` (its strings are reused from one record to the next): true,
    // false at the end, or the error text.
    std::expected<bool, std::string> next(std::vector<std::string>& fields);
    // 1-based line on which the last record started.
    std::size_t record_line() const noexcept { return record_line_; }

private:
    bool at_break() const noexcept;  // a line break starts at pos_
    void skip_break() noexcept;      // past the line break at pos_ (LF, CR LF or CR)

    std::string_view text_;
    char delimiter_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
};

}  // namespace corvane::loaders
