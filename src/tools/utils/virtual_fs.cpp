/*
 * Keeps named text files in a map in memory and serves read, write, append, list, delete and
 * exists through one call method that branches on the action string. Paths given to the
 * single-file actions pass through normalize first, so different spellings of a path can reach the
 * same entry. One mutex guards the map: call holds it from the choice of action to the result, and
 * the const accessors take it as well. A write is built and measured in full before the map
 * changes, so a refused one leaves the earlier content in place.
 */
#include "tools/utils/virtual_fs.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/white_space.hpp"

namespace corvane::tools {

using core::Error;
using core::fail;
using json = nlohmann::json;

namespace {

// Returns a pointer into args, valid only while args lives unchanged. A missing key and a value
// that is not a string both give null, so callers cannot tell them apart. args must be an object,
// which call checks before its first use.
const std::string* string_member(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Builds the key under which a file is stored. The order matters: backslashes become slashes
// before leading slashes are merged, so both kinds are merged alike. "/a" and "a" remain two
// different keys.
core::Result<std::string> normalize(std::string_view raw) {
    std::string p(core::trim_white_space(raw));
    if (p.empty()) return fail(Error::invalid_input("vfs: empty path"));
    for (char& c : p)
        if (c == '\\') c = '/';
    // Drops all but one leading slash: for "///a/b" lead stops at 2 and "/a/b" remains. Repeated
    // slashes further inside the path are kept.
    std::size_t lead = 0;
    while (lead + 1 < p.size() && p[lead] == '/' && p[lead + 1] == '/') ++lead;
    p.erase(0, lead);
    // This is a plain substring test, so a name such as "a..b" is refused too.
    if (p.find("..") != std::string::npos) return fail(Error::invalid_input("vfs: `..` not allowed"));
    return p;
}

}  // namespace

core::ToolSchema VirtualFilesystemTool::schema() const {
    return core::ToolSchema{
        "vfs",
        "Sandboxed in-memory virtual filesystem. action='read' returns the file contents (`path`), 'write' "
        "overwrites a file (`path`+`content`), 'append' concatenates to an existing or new file, 'list' returns paths "
        "under an optional `prefix`, 'delete' removes a file, 'exists' checks presence. Paths use forward slashes; "
        "`..` is rejected.",
        json{{"type", "object"},
             {"properties",
              {{"action", {{"type", "string"}, {"enum", {"read", "write", "append", "list", "delete", "exists"}}}},
               {"path",
                {{"type", "string"}, {"description", "Forward-slash path (read/write/append/delete/exists)."}}},
               {"content", {{"type", "string"}, {"description", "File content (write/append)."}}},
               {"prefix", {{"type", "string"}, {"description", "Path prefix filter for action=list."}}}}},
             {"required", {"action"}}}};
}

core::Result<json> VirtualFilesystemTool::call(json args, const rt::CancelToken&) {
    const std::string* action = args.is_object() ? string_member(args, "action") : nullptr;
    if (!action) return fail(Error::invalid_input("vfs: missing `action`"));
    // Held until return, so the size check and the store that follows it act as one step, and the
    // iterators into files_ stay valid.
    std::lock_guard lock(mu_);
    // Fetches and normalizes the path; act only labels the error for a missing one.
    const auto path_for = [&](const char* act) -> core::Result<std::string> {
        const std::string* p = string_member(args, "path");
        if (!p) return fail(Error::invalid_input(fmt::format("vfs({}): missing `path`", act)));
        return normalize(*p);
    };
    if (*action == "read") {
        auto path = path_for("read");
        if (!path) return fail(std::move(path.error()));
        auto it = files_.find(*path);
        if (it == files_.end()) return fail(Error::invalid_input(fmt::format("vfs: file not found: {}", *path)));
        return json{{"path", *path}, {"content", it->second}, {"size", it->second.size()}};
    }
    if (*action == "write" || *action == "append") {
        // Append shares this branch and therefore also its "write" label in error texts.
        auto path = path_for("write");
        if (!path) return fail(std::move(path.error()));
        const std::string* content = string_member(args, "content");
        if (!content) return fail(Error::invalid_input("vfs(write): missing `content`"));
        std::string next;
        if (*action == "append") {
            // Appending to an unknown path starts from an empty string, which makes it the same as
            // a write.
            if (auto it = files_.find(*path); it != files_.end()) next = it->second;
        }
        next += *content;
        // A cap of 0 means no limit. The sum takes the new content plus every other file and
        // leaves out the old content of this path. With a cap of 10 and files a of 4 and b of 5
        // bytes, writing 6 bytes to a gives 6 + 5 = 11 and is refused, while 5 bytes give 10 and
        // fit. Path names are not counted.
        if (max_total_bytes_ != 0) {
            std::size_t sum = next.size();
            for (const auto& [p, c] : files_)
                if (p != *path) sum += c.size();
            if (sum > max_total_bytes_)
                return fail(Error::invalid_input(fmt::format("vfs: total size cap exceeded ({} bytes max)", max_total_bytes_)));
        }
        // Read before next is moved into the map.
        const std::size_t bytes = next.size();
        files_[*path] = std::move(next);
        return json{{"path", *path}, {"bytes", bytes}, {"action", *action}};
    }
    if (*action == "list") {
        const std::string* pre = string_member(args, "prefix");
        const std::string prefix = pre ? *pre : std::string();
        json paths = json::array();
        // Keys are sorted, so those sharing a prefix stand together, starting at lower_bound. With
        // keys "a", "ab" and "b", prefix "a" yields two and stops at "b"; an empty prefix yields
        // all of them. The prefix is compared as given, without normalize.
        for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it)
            paths.push_back(it->first);
        const std::size_t count = paths.size();
        return json{{"paths", std::move(paths)}, {"count", count}};
    }
    if (*action == "delete") {
        auto path = path_for("delete");
        if (!path) return fail(std::move(path.error()));
        // Deleting an unknown path is not an error; it reports deleted as false.
        const bool deleted = files_.erase(*path) > 0;
        return json{{"path", *path}, {"deleted", deleted}};
    }
    if (*action == "exists") {
        auto path = path_for("exists");
        if (!path) return fail(std::move(path.error()));
        return json{{"path", *path}, {"exists", files_.contains(*path)}};
    }
    return fail(Error::invalid_input(fmt::format("vfs: unknown action `{}`", *action)));
}

// Returns a copy, so the caller can walk it without the lock while other calls change the map.
std::map<std::string, std::string> VirtualFilesystemTool::snapshot() const {
    std::lock_guard lock(mu_);
    return files_;
}

// Sums the contents only, the same measure the cap uses.
std::size_t VirtualFilesystemTool::total_bytes() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [p, c] : files_) n += c.size();
    return n;
}

std::size_t VirtualFilesystemTool::file_count() const {
    std::lock_guard lock(mu_);
    return files_.size();
}

}  // namespace corvane::tools
