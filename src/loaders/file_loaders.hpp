// The file loaders of plain formats: text, Markdown, JSON, JSON Lines and CSV. Each is a `Loader`
// over its immutable options, reading its file afresh on every load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loaders/loader.hpp"

namespace corvane::loaders {

// The whole file as one document; "source" = path.
struct TextLoader final : Loader {
    std::string path;
    explicit TextLoader(std::string p) : path(std::move(p)) {}
    LoaderResult<Documents> load() const override;
};

// As TextLoader, with "format" = "markdown".
struct MarkdownLoader final : Loader {
    std::string path;
    explicit MarkdownLoader(std::string p) : path(std::move(p)) {}
    LoaderResult<Documents> load() const override;
};

// One document per non-blank line, each line a JSON object whose `content_field` is a string.
struct JsonLinesLoader final : Loader {
    std::string path;
    std::string content_field = "content";
    JsonLinesLoader(std::string p, std::string field) : path(std::move(p)), content_field(std::move(field)) {}
    LoaderResult<Documents> load() const override;
};

// One JSON file; `pointer` (dot-separated keys and array indexes) selects a nested value; an array
// gives one document per element.
struct JsonLoader final : Loader {
    std::string path;
    std::optional<std::string> pointer;
    std::optional<std::string> content_field;
    JsonLoader(std::string p, std::optional<std::string> ptr, std::optional<std::string> field)
        : path(std::move(p)), pointer(std::move(ptr)), content_field(std::move(field)) {}
    LoaderResult<Documents> load() const override;
};

// The data rows of a CSV file before they become documents, held in one buffer: `CsvLoader::load`
// makes documents of them, and the Python binding makes dicts of them directly, without a document
// (and its metadata map) per row in between.
struct CsvTable {
    static constexpr std::size_t kSource = std::size_t(-1), kRow = std::size_t(-2);
    std::string source;  // the path as text
    // The metadata keys of every row in the order of a document's map, each with the column its
    // value comes from, or kSource / kRow.
    std::vector<std::pair<std::string, std::size_t>> slots;
    std::size_t columns = 0;
    std::string text;               // per row: its content, then its cells, back to back
    std::vector<std::size_t> ends;  // per row: where its content ends in `text`, then each cell

    std::size_t rows() const noexcept { return ends.size() / (columns + 1); }
    std::string_view content(std::size_t row) const noexcept { return piece(row * (columns + 1)); }
    std::string_view cell(std::size_t row, std::size_t column) const noexcept {
        return piece(row * (columns + 1) + 1 + column);
    }

private:
    std::string_view piece(std::size_t i) const noexcept {
        const std::size_t start = i ? ends[i - 1] : 0;
        return std::string_view(text).substr(start, ends[i] - start);
    }
};

// One document per data row; the first record is the header row.
struct CsvLoader final : Loader {
    std::string path;
    std::optional<std::string> content_column;
    char delimiter = ',';
    std::optional<std::uint64_t> max_rows;
    CsvLoader(std::string p, std::optional<std::string> column, char delim, std::optional<std::uint64_t> rows)
        : path(std::move(p)), content_column(std::move(column)), delimiter(delim), max_rows(rows) {}
    LoaderResult<Documents> load() const override;
    // The rows `load` makes documents of, with the same errors.
    LoaderResult<CsvTable> table() const;
};

}  // namespace corvane::loaders
