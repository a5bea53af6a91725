/*
 * Turns local files into lists of documents; a load that meets an error returns that error and no
 * partial list. Plain text is taken whole, while JSON is parsed, optionally narrowed by a pointer,
 * and split by array element. CSV goes through a row walk that hands one record at a time to a
 * callback, which `CsvLoader::load` uses to build its documents. Metadata set by the loaders, such
 * as "source", is applied after the values found in the file, so it replaces a value of the same
 * name.
 */
#include "loaders/file_loaders.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/quoted.hpp"
#include "core/white_space.hpp"
#include "loaders/csv_reader.hpp"

namespace corvane::loaders {
namespace {

using nlohmann::json;

core::Document document(std::string id, std::string content, json metadata) {
    core::Document d;
    d.id = std::move(id);
    d.content = std::move(content);
    d.metadata = std::move(metadata);
    return d;
}

// The path text serves as both the id and "source", so loading the same path again gives the same
// id.
LoaderResult<Documents> whole_file(const std::string& path, bool markdown) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string source = path_text(path);
    json meta = json::object();
    meta["source"] = source;
    if (markdown) meta["format"] = "markdown";
    Documents out;
    out.push_back(document(source, std::move(*text), std::move(meta)));
    return out;
}

// A pointer segment that is a decimal index: digits only, an optional leading '+', no overflow.
std::optional<std::uint64_t> index_segment(std::string_view s) {
    // `std::from_chars` does not accept a leading '+', so it is dropped first: "+7" gives 7, while
    // "+" alone is left empty and is no index.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for 64 bits is no index either, so the caller then treats the segment as
    // an object key.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}


}  // namespace

LoaderResult<Documents> TextLoader::load() const { return whole_file(path, false); }
LoaderResult<Documents> MarkdownLoader::load() const { return whole_file(path, true); }

LoaderResult<Documents> JsonLinesLoader::load() const {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string source = path_text(path);
    Documents out;
    std::string_view rest = *text;
    // `number` is 0-based and also advances on blank lines, so it stays the position in the file:
    // with a blank second line, the first and third lines get the ids path#0 and path#2.
    for (std::size_t number = 0; !rest.empty(); ++number) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Lines ending in CRLF keep their '\r' after the split at '\n', so it is removed here.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (core::trim_white_space(line).empty()) continue;
        auto value = core::json_parse(line);
        if (!value) return std::unexpected(LoaderError::json(value.error().to_string()));
        if (!value->is_object())
            return std::unexpected(LoaderError::other(fmt::format("{}: line {} is not a JSON object", source, number)));
        auto field = value->find(content_field);
        if (field == value->end() || !field->is_string())
            return std::unexpected(LoaderError::other(
                fmt::format("{}: line {} missing string field `{}`", source, number, content_field)));
        std::string content = field->get<std::string>();
        // The content is copied out before the erase, which invalidates `field`. The members left
        // over become the metadata, so the text is not stored twice.
        value->erase(field);
        json meta = std::move(*value);
        meta["source"] = source;
        out.push_back(document(fmt::format("{}#{}", source, number), std::move(content), std::move(meta)));
    }
    return out;
}

LoaderResult<Documents> JsonLoader::load() const {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = core::json_parse(*text);
    if (!parsed) return std::unexpected(LoaderError::json(parsed.error().to_string()));
    const std::string source = path_text(path);
    // Points into `parsed` and is moved down one level per segment, so nothing is copied; `parsed`
    // must stay alive and unchanged until the end.
    const json* value = &*parsed;
    if (pointer) {
        std::string_view rest = *pointer;
        // Follows the pointer segment by segment. For "a.0.b" on {"a":[{"b":5}]} it steps to the
        // array, then to its element 0, then to 5, which becomes the content "5".
        for (;;) {
            const std::size_t dot = rest.find('.');
            const std::string_view segment = rest.substr(0, dot);
            const json* next = nullptr;
            // A segment that reads as an index is tried on arrays alone, any other on objects
            // alone; a mismatch, a missing key or an index past the end leaves `next` null and
            // fails the load.
            if (auto index = index_segment(segment)) {
                if (value->is_array() && *index < value->size()) next = &(*value)[static_cast<std::size_t>(*index)];
            } else if (value->is_object()) {
                auto it = value->find(std::string(segment));
                if (it != value->end()) next = &*it;
            }
            if (!next)
                return std::unexpected(LoaderError::other(fmt::format("{}: pointer '{}' did not resolve", source, *pointer)));
            value = next;
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
    }
    Documents out;
    // A null value gives an empty list, not an error and not a document reading "null".
    if (value->is_null()) return out;
    if (value->is_array()) {
        for (std::size_t i = 0; i < value->size(); ++i) {
            const json& element = (*value)[i];
            std::string content;
            json meta = json::object();
            // `content_field` applies to object elements. A number, string or nested array in the
            // same list is dumped as JSON text instead, even when the field is set.
            if (content_field && element.is_object()) {
                auto field = element.find(*content_field);
                if (field == element.end() || !field->is_string())
                    return std::unexpected(LoaderError::other(
                        fmt::format("{}: element {} missing string field `{}`", source, i, *content_field)));
                content = field->get<std::string>();
            } else {
                content = core::json_dump(element);
            }
            if (element.is_object()) {
                // The members are copied to the metadata except the one used as content. With no
                // `content_field`, an object is thus both dumped as content and copied here.
                for (auto it = element.begin(); it != element.end(); ++it)
                    if (!content_field || it.key() != *content_field) meta[it.key()] = it.value();
            }
            // Set after the copy so that an element's own "source" or "index" member cannot
            // replace them; the index matches the number in the id.
            meta["source"] = source;
            meta["index"] = i;
            out.push_back(document(fmt::format("{}#{}", source, i), std::move(content), std::move(meta)));
        }
        return out;
    }
    json meta = json::object();
    std::string content;
    // A single value follows the same rules as an array element, but its id is the bare path and
    // it gets no "index".
    if (value->is_object() && content_field) {
        auto field = value->find(*content_field);
        if (field == value->end() || !field->is_string())
            return std::unexpected(
                LoaderError::other(fmt::format("{}: missing string field `{}`", source, *content_field)));
        content = field->get<std::string>();
    } else {
        content = core::json_dump(*value);
    }
    if (value->is_object()) {
        for (auto it = value->begin(); it != value->end(); ++it)
            if (!content_field || it.key() != *content_field) meta[it.key()] = it.value();
    }
    meta["source"] = source;
    out.push_back(document(source, std::move(content), std::move(meta)));
    return out;
}

LoaderResult<std::string> CsvLoader::read() const {
    auto bytes = read_file_bytes(path);
    // Read failures are rewrapped as Csv errors, keeping only their text, so callers of this
    // loader see one kind for unreadable and malformed files.
    if (!bytes) return std::unexpected(LoaderError::csv(bytes.error().text));
    return std::move(*bytes);
}

LoaderResult<void> CsvLoader::rows(std::string_view bytes,
                                   const std::function<bool(const CsvShape&, const CsvRow&)>& on_row) const {
    CsvShape shape;
    shape.source = path_text(path);
    CsvReader reader(bytes, delimiter);
    std::vector<std::string> headers, fields;
    auto first = reader.next(headers);
    if (!first) return std::unexpected(LoaderError::csv(first.error()));
    // Checked before the end-of-input test below, so a requested column is looked for even when
    // the file has no header record.
    if (content_column && std::find(headers.begin(), headers.end(), *content_column) == headers.end()) {
        std::string list = "[";
        for (std::size_t i = 0; i < headers.size(); ++i) list += (i ? ", " : "") + core::quoted(headers[i]);
        list += "]";
        return std::unexpected(LoaderError::other(
            fmt::format("{}: content_column '{}' not found in headers {}", shape.source, *content_column, list)));
    }
    if (!*first) return {};
    // Every row has the same metadata keys. "source" and "row" win over columns of those names, and
    // a later column over an earlier one of the same name.
    std::map<std::string, std::size_t> order;
    // For the headers id, source, name and no `content_column`, the slots become id=0, name=2,
    // row=kRow, source=kSource. The map sorts the keys, and `load` relies on that order.
    for (std::size_t k = 0; k < headers.size(); ++k)
        if (!content_column || headers[k] != *content_column) order[headers[k]] = k;
    order["source"] = CsvShape::kSource;
    order["row"] = CsvShape::kRow;
    shape.slots.assign(order.begin(), order.end());
    std::string content;
    for (std::uint64_t row = 0;; ++row) {
        // Tested before the next record is read, so a malformed record beyond the cap cannot fail
        // the walk, and a cap of 0 yields no rows.
        if (max_rows && row >= *max_rows) break;
        auto more = reader.next(fields);
        if (!more) return std::unexpected(LoaderError::csv(more.error()));
        if (!*more) break;
        // Rows before the bad one have already been handed to `on_row` when this error is
        // returned.
        if (fields.size() != headers.size())
            return std::unexpected(LoaderError::csv(fmt::format("line {}: found record with {} fields, but the header has {}",
                                                                reader.record_line(), fields.size(), headers.size())));
        content.clear();
        // Without a `content_column`, the headers a,b and the cells 1,2 give "a=1", a line feed,
        // then "b=2". With one, the content is the bare cell.
        for (std::size_t k = 0; k < headers.size(); ++k) {
            if (content_column) {
                if (headers[k] == *content_column) content += fields[k];
                continue;
            }
            if (k) content.push_back('\n');
            content += headers[k];
            content.push_back('=');
            content += fields[k];
        }
        // `content` and `fields` are reused for the next row, so the callback must copy whatever
        // it keeps; the views in `CsvRow` are good only during the call.
        if (!on_row(shape, CsvRow{row, content, fields})) break;
    }
    return {};
}

LoaderResult<Documents> CsvLoader::load() const {
    auto bytes = read();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Documents out;
    auto walked = rows(*bytes, [&](const CsvShape& shape, const CsvRow& row) {
        json meta = json::object();
        auto& map = meta.get_ref<json::object_t&>();
        for (const auto& [key, column] : shape.slots) {
            json value = column == CsvShape::kSource ? json(shape.source)
                         : column == CsvShape::kRow  ? json(row.number)
                                                     : json(row.cells[column]);
            // The slots are already in key order, so each key belongs at the end and the hint
            // spares a search of the map.
            map.emplace_hint(map.end(), key, std::move(value));
        }
        out.push_back(document(fmt::format("{}#{}", shape.source, row.number), std::string(row.content), std::move(meta)));
        return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

}  // namespace corvane::loaders
