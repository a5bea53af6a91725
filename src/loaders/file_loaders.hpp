// The file loaders of plain formats: text, Markdown, JSON, JSON Lines and CSV. Each is a `Loader`
// over its immutable options, reading its file afresh on every load.
#pragma once

#include <cstdint>
#include <functional>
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

// What every document of a CSV file shares: the path as text, and the metadata keys in the order
// of a document's map, each with the column its value comes from, or kSource / kRow.
struct CsvShape {
    static constexpr std::size_t kSource = std::size_t(-1), kRow = std::size_t(-2);
    std::string source;
    std::vector<std::pair<std::string, std::size_t>> slots;
};

// One data row as `CsvLoader::load` makes a document of it: its 0-based number, its content and
// its cells (one per header).
struct CsvRow {
    std::uint64_t number;
    std::string_view content;
    const std::vector<std::string>& cells;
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
    // The file's bytes, or the Csv error that `load` gives when it cannot be read.
    LoaderResult<std::string> read() const;
    // Walks the rows of `bytes` (the file's bytes) in order as `load` does, with its errors, handing
    // each to `on_row`, for callers that build their own form of each document without a document
    // per row in between (the Python binding makes dicts). `on_row` returning false ends the walk.
    LoaderResult<void> rows(std::string_view bytes,
                            const std::function<bool(const CsvShape&, const CsvRow&)>& on_row) const;
};

}  // namespace corvane::loaders
