#include "loaders/csv_reader.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::loaders {

std::expected<bool, std::string> CsvReader::next(std::vector<std::string>& fields) {
    fields.clear();
    // Skip empty lines.
    while (pos_ < text_.size()) {
        if (text_[pos_] == '\n') {
            ++pos_;
            ++line_;
        } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
            pos_ += 2;
            ++line_;
        } else {
            break;
        }
    }
    if (pos_ >= text_.size()) return false;
    record_line_ = line_;
    std::string field;
    for (;;) {
        field.clear();
        if (pos_ < text_.size() && text_[pos_] == '"') {
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size())
                    return std::unexpected(fmt::format("line {}: quoted field is not closed", record_line_));
                const char c = text_[pos_++];
                if (c == '"') {
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        field.push_back('"');
                        ++pos_;
                        continue;
                    }
                    break;
                }
                if (c == '\n') ++line_;
                field.push_back(c);
            }
            const bool at_end = pos_ >= text_.size() || text_[pos_] == delimiter_ || text_[pos_] == '\n' ||
                                (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
            if (!at_end)
                return std::unexpected(fmt::format("line {}: unexpected character after a closing quote", line_));
        } else {
            while (pos_ < text_.size()) {
                const char c = text_[pos_];
                if (c == delimiter_ || c == '\n' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'))
                    break;
                field.push_back(c);
                ++pos_;
            }
        }
        if (!core::utf8_valid(field))
            return std::unexpected(
                fmt::format("line {}: field {} is not valid UTF-8", record_line_, fields.size() + 1));
        fields.push_back(field);
        if (pos_ >= text_.size()) return true;
        const char c = text_[pos_];
        if (c == delimiter_) {
            ++pos_;
            continue;
        }
        pos_ += c == '\r' ? 2 : 1;  // end of the record
        ++line_;
        return true;
    }
}

}  // namespace corvane::loaders
