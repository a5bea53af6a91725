/*
 * Breaks a JSON value into self-describing chunks by walking it from the root. Walk::value emits a
 * subtree that fits and otherwise hands it to array or object, which pack small neighbours into a
 * group and call value again for children that are too big. The group is flushed before such a
 * child is entered, so chunks come out in walk order. The limit covers the value or group alone;
 * the "_path" member and the wrapping key come on top.
 */
#include "splitters/json_splitter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::splitters {
namespace {

using nlohmann::json;

// Sizes are those of the compact text with sorted keys, as the project writes JSON: an array's is
// 2 + its items + the commas between them, an object's 2 + each "key":value + the commas.
class Walk {
public:
    Walk(std::size_t limit, std::vector<std::string>& out) : limit_(limit), out_(out) {}

    void value(const json& v, const std::string& path) {
        const std::size_t size = core::json_dump(v).size();
        if (size <= limit_) {
            emit(path, entry(path, v));
        } else if (v.is_array()) {
            array(v, path);
        } else if (v.is_object()) {
            object(v, path);
        } else {
            emit(path, entry(path, v));  // a scalar too large by itself
        }
    }

private:
    // The root has the empty path, so its value is stored under "_root".
    static std::string name(const std::string& path) { return path.empty() ? "_root" : path; }
    static json entry(const std::string& path, const json& v) {
        json e = json::object();
        e[name(path)] = v;
        return e;
    }

    void emit(const std::string& path, json entries) {
        if (entries.empty()) return;
        json chunk = json::object();
        chunk["_path"] = path;
        for (auto& [k, v] : entries.items()) chunk[k] = std::move(v);  // a "_path" entry replaces the path
        out_.push_back(core::json_dump(chunk));
    }

    void array(const json& v, const std::string& path) {
        json group = json::array();
        std::size_t group_size = 2;
        auto flush = [&] {
            if (group.empty()) return;
            // Groups cut from one array share its path; the positions of their items are not
            // recorded.
            emit(path, entry(path, group));
            group = json::array();
            group_size = 2;
        };
        for (std::size_t i = 0; i < v.size(); ++i) {
            const json& item = v[i];
            const std::size_t item_size = core::json_dump(item).size();
            if (item_size > limit_) {
                flush();
                value(item, fmt::format("{}[{}]", path, i));
                continue;
            }
            // With limit_ 64 and items of 30 bytes, the group grows to 2 + 30 = 32, then 32 + 30 +
            // 1 = 63. A third item would make 94, so the group is flushed and the third starts a
            // new one at 32.
            const std::size_t with = group_size + item_size + (group.empty() ? 0 : 1);
            if (with > limit_ && !group.empty()) flush();
            // The comma is worked out anew, because the flush may just have emptied the group.
            group_size += item_size + (group.empty() ? 0 : 1);
            group.push_back(item);
        }
        flush();
    }

    void object(const json& v, const std::string& path) {
        json group = json::object();
        std::size_t group_size = 2;
        auto flush = [&] {
            if (group.empty()) return;
            // Entries go straight beside "_path", without a wrapping key. The move gives up the
            // group's contents, so a new object replaces it.
            emit(path, std::move(group));
            group = json::object();
            group_size = 2;
        };
        // nlohmann::json iterates an object in key order, not in source order.
        for (const auto& [key, item] : v.items()) {
            // The dumped key includes its quotes and escapes: "a":1 counts 3 + 1 + 1 = 5.
            const std::size_t member_size = core::json_dump(json(key)).size() + 1 + core::json_dump(item).size();
            // The braces count here, so a value that fits by itself can still come this way
            // because of its key; value() then emits it whole under its own path.
            if (2 + member_size > limit_) {
                flush();
                value(item, path.empty() ? key : fmt::format("{}.{}", path, key));
                continue;
            }
            const std::size_t with = group_size + member_size + (group.empty() ? 0 : 1);
            if (with > limit_ && !group.empty()) flush();
            group_size += member_size + (group.empty() ? 0 : 1);
            group[key] = item;
        }
        flush();
    }

    std::size_t limit_;
    // Owned by the caller; it has to outlive the walk.
    std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> JsonSplitter::split_text(std::string_view text) const {
    auto parsed = core::json_parse(text);
    if (!parsed) return {std::string(text)};
    std::vector<std::string> out;
    Walk(max_chunk_size_, out).value(*parsed, "");
    return out;
}

}  // namespace corvane::splitters
