/*
 * Parses a notebook's JSON in one forward pass, then turns the cells whose type is selected into
 * documents. load_notebook drives it: read_notebook and read_cell each hand read_members a
 * callback for one member's value, and they all advance the same reader, so a callback must
 * consume exactly its own value before returning. The first error ends the load. Outputs and
 * metadata are kept as JSON and looked into after parsing, where a member of the wrong kind is
 * passed over and is not an error.
 */
#include "loaders/notebook.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/white_space.hpp"

namespace corvane::loaders {
namespace {

using nlohmann::json;

// A cell as read. An absent or null source or outputs member leaves its field empty; the type
// alone is required.
struct Cell {
    std::string type;
    std::string source;
    std::vector<json> outputs;
};

struct Notebook {
    std::vector<Cell> cells;
    json metadata;
};

// Reads an object's members with the strict reader: each key once, null as absent. The keys seen
// are kept in an ordered set (no choice of keys can make it slow), so one pass over n members costs
// n log n: a file can hold 100,000 of them.
template <class OnKey>
core::JsonResult<void> read_members(core::JsonReader& rd, std::string_view expected, OnKey&& on_key) {
    if (auto r = rd.begin_object(expected); !r) return r;
    // Holds unknown keys too, so a repeated member that nothing uses is still refused.
    std::set<std::string, std::less<>> seen;
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        // The set owns its copy of the key, and inserting never moves its nodes, so the reference
        // given to on_key stays good while it reads on.
        auto [at, fresh] = seen.emplace(**key);
        if (!fresh) return std::unexpected(rd.error(fmt::format("duplicate field `{}`", *at)));
        if (auto r = on_key(*at); !r) return r;
    }
}

// Reads a source given as one string or as a list of strings, joined with nothing between them:
// ["a\n", "b"] gives a, a newline and b, and an empty list gives an empty string. Other shapes are
// an error.
core::JsonResult<std::string> read_source(core::JsonReader& rd) {
    const auto kind = rd.peek();
    if (kind == core::JsonReader::Kind::String) return rd.read_string();
    if (kind == core::JsonReader::Kind::Array) {
        const auto mark = rd.mark();
        std::string joined;
        if (auto r = rd.begin_array("a sequence"); !r) return std::unexpected(std::move(r.error()));
        for (;;) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return joined;
            if (rd.peek() != core::JsonReader::Kind::String) break;
            auto s = rd.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            joined += *s;
        }
        // A list with a non-string element, such as ["a", 1], was left half read. Going back to
        // its start lets skip_value pass over it whole, and a failure further on in the list is
        // returned ahead of the mismatch.
        rd.reset(mark);
    }
    if (auto r = rd.skip_value(); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(rd.error("data did not match any variant of untagged enum SourceField"));
}

core::JsonResult<Cell> read_cell(core::JsonReader& rd) {
    Cell cell;
    // An empty cell_type is accepted, so presence needs a flag of its own.
    bool has_type = false;
    auto r = read_members(rd, "struct Cell", [&](const std::string& key) -> core::JsonResult<void> {
        if (key == "cell_type") {
            auto s = rd.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            cell.type = std::move(*s);
            has_type = true;
        } else if (key == "source") {
            auto null = rd.read_null();
            if (!null) return std::unexpected(std::move(null.error()));
            if (*null) return {};
            auto s = read_source(rd);
            if (!s) return std::unexpected(std::move(s.error()));
            cell.source = std::move(*s);
        } else if (key == "outputs") {
            auto null = rd.read_null();
            if (!null) return std::unexpected(std::move(null.error()));
            if (*null) return {};
            if (auto b = rd.begin_array("a sequence"); !b) return b;
            for (;;) {
                auto more = rd.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                auto v = rd.read_value();
                if (!v) return std::unexpected(std::move(v.error()));
                cell.outputs.push_back(std::move(*v));
            }
        } else {
            return rd.skip_value();
        }
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (!has_type) return std::unexpected(rd.error("missing field `cell_type`"));
    return cell;
}

core::JsonResult<Notebook> read_notebook(std::string_view text) {
    core::JsonReader rd(text);
    Notebook nb;
    auto r = read_members(rd, "struct Notebook", [&](const std::string& key) -> core::JsonResult<void> {
        if (key == "cells") {
            auto null = rd.read_null();
            if (!null) return std::unexpected(std::move(null.error()));
            if (*null) return {};
            if (auto b = rd.begin_array("a sequence"); !b) return b;
            for (;;) {
                auto more = rd.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                // This returns from the callback, not from read_notebook: the members after the
                // cells are still read.
                if (!*more) return {};
                auto cell = read_cell(rd);
                if (!cell) return std::unexpected(std::move(cell.error()));
                nb.cells.push_back(std::move(*cell));
            }
        }
        if (key == "metadata") {
            auto v = rd.read_value();
            if (!v) return std::unexpected(std::move(v.error()));
            // Without this member metadata stays a JSON null, for which language_of returns
            // nothing.
            nb.metadata = std::move(*v);
            return {};
        }
        return rd.skip_value();
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto f = rd.finish(); !f) return std::unexpected(std::move(f.error()));
    return nb;
}

// A string unchanged; an array's string elements joined; anything else empty.
std::string multiline(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    std::string out;
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string()) out += e.get<std::string>();
    return out;
}

// Prefers kernelspec.language and falls back to language_info.name. A kernelspec without a string
// language does not stop the search, so {"kernelspec": {}, "language_info": {"name": "python"}}
// gives python.
std::optional<std::string> language_of(const json& meta) {
    if (!meta.is_object()) return std::nullopt;
    auto ks = meta.find("kernelspec");
    if (ks != meta.end() && ks->is_object()) {
        auto lang = ks->find("language");
        if (lang != ks->end() && lang->is_string()) return lang->get<std::string>();
    }
    auto li = meta.find("language_info");
    if (li != meta.end() && li->is_object()) {
        auto name = li->find("name");
        if (name != li->end() && name->is_string()) return name->get<std::string>();
    }
    return std::nullopt;
}

// Joins the text of a cell's outputs in order. Stream text is added as it is, while results and
// errors get a newline, and the trim at the end removes the last one: a stream of "hi\n" and a
// result of 42 give "hi\n42". Other output types, and data other than text/plain, add nothing.
std::string output_text(const std::vector<json>& outputs) {
    std::string out;
    for (const json& o : outputs) {
        if (!o.is_object()) continue;
        auto type_it = o.find("output_type");
        if (type_it == o.end() || !type_it->is_string()) continue;
        const std::string type = type_it->get<std::string>();
        if (type == "stream") {
            auto t = o.find("text");
            if (t != o.end()) out += multiline(*t);
        } else if (type == "display_data" || type == "execute_result") {
            auto data = o.find("data");
            if (data != o.end() && data->is_object()) {
                auto plain = data->find("text/plain");
                if (plain != data->end()) out += multiline(*plain) + "\n";
            }
        } else if (type == "error") {
            auto en = o.find("ename");
            auto ev = o.find("evalue");
            // An error without these fields falls back to the name Error and an empty value, so it
            // still shows in the text.
            const std::string name = en != o.end() && en->is_string() ? en->get<std::string>() : "Error";
            const std::string value = ev != o.end() && ev->is_string() ? ev->get<std::string>() : "";
            out += fmt::format("<error: {}: {}>\n", name, value);
        }
    }
    return std::string(core::trim_white_space_end(out));
}

}  // namespace

LoaderResult<Documents> load_notebook(const NotebookOptions& options) {
    auto text = read_text_file(options.path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto nb = read_notebook(*text);
    if (!nb) return std::unexpected(LoaderError::json(nb.error().to_string()));
    const std::string source = path_text(options.path);
    const auto language = language_of(nb->metadata);

    struct Kept {
        std::string type;
        // Position in the notebook, counted before filtering, so a cell's id does not depend on
        // the types selected: with markdown at 0 and code at 1, the code cell is #cell-1 even when
        // only code is kept.
        std::size_t index;
        std::string text;
    };
    std::vector<Kept> kept;
    // An empty type list selects nothing. Per-cell mode then returns no documents, while concat
    // mode still returns one, with empty content and n_cells 0.
    if (!options.cell_types.empty()) {
        for (std::size_t i = 0; i < nb->cells.size(); ++i) {
            Cell& cell = nb->cells[i];
            if (std::find(options.cell_types.begin(), options.cell_types.end(), cell.type) == options.cell_types.end())
                continue;
            // Moves the text out and leaves the cell without its source; nothing reads it after
            // this.
            std::string body = std::move(cell.source);
            if (options.include_outputs) {
                const std::string outputs = output_text(cell.outputs);
                // A cell without output text gets no separator, so it reads the same with the
                // option on or off.
                if (!outputs.empty()) body = fmt::format("{}\n\n--- output ---\n{}", body, outputs);
            }
            kept.push_back({cell.type, i, std::move(body)});
        }
    }

    Documents out;
    if (!options.concat_into_one_doc) {
        for (auto& k : kept) {
            core::Document d;
            d.id = fmt::format("{}#cell-{}", source, k.index);
            d.content = std::move(k.text);
            json meta = json::object();
            meta["source"] = source;
            meta["cell_index"] = k.index;
            meta["cell_type"] = k.type;
            if (language) meta["language"] = *language;
            d.metadata = std::move(meta);
            out.push_back(std::move(d));
        }
        return out;
    }
    std::string content;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) content += "\n\n";
        content += fmt::format("# [cell {} \u2014 {}]\n{}", kept[i].index, kept[i].type, kept[i].text);
    }
    core::Document d;
    d.id = source;
    d.content = std::move(content);
    json meta = json::object();
    meta["source"] = source;
    // Counts the cells kept, not those in the file.
    meta["n_cells"] = kept.size();
    if (language) meta["language"] = *language;
    d.metadata = std::move(meta);
    out.push_back(std::move(d));
    return out;
}

}  // namespace corvane::loaders
