/*
 * Fetches a project's issues or repository files from GitLab page by page and turns each into a
 * Document with text, an id and JSON metadata. Both loaders make one HTTP client and build their
 * requests through gitlab_get, so that each carries the credentials. A failed request or an
 * unreadable reply ends the load with that error in place of the documents gathered so far; only a
 * file answered with 404 is passed over. Issues are built while paging, whereas files take two
 * phases: the tree is listed first, then the files that pass the filters are fetched.
 */
#include "loaders/gitlab.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "loaders/github.hpp"
#include "net/http.hpp"

namespace corvane::loaders {
namespace {

constexpr std::string_view kUserAgent = "corvane-gitlab-loader/0.1";

// Sets exactly one credential header: a bearer token when `oauth` is true, PRIVATE-TOKEN
// otherwise.
net::Request gitlab_get(const std::string& token, bool oauth, std::string url) {
    net::Request r = net::Request::get(std::move(url));
    if (oauth) r.headers.push_back(net::bearer_auth(token));
    else r.header("PRIVATE-TOKEN", token, true);
    r.header("User-Agent", std::string(kUserAgent));
    return r;
}

// An object without a string at that path, such as one whose author is null, gives an empty string
// rather than an exception.
std::string username_of(const nlohmann::json& o) {
    static const auto kName = nlohmann::json::json_pointer("/author/username");
    return o.is_object() && o.contains(kName) && o.at(kName).is_string() ? o.at(kName).get<std::string>() : std::string();
}

}  // namespace

LoaderResult<Documents> load_gitlab_issues(const GitLabIssuesLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string base(trim_trailing_slashes(config.base_url));
    // The API calls this state "opened"; other values, such as "closed" or "all", go through
    // unchanged.
    const std::string state = config.state == "open" ? std::string("opened") : config.state;
    std::string labels;
    for (const auto& l : config.labels) labels += (labels.empty() ? "" : ",") + l;
    Documents docs;
    PagingGuard paging("gitlab issues", config.max_issues);
    for (std::size_t page_no = 1;; ++page_no) {
        std::string url = fmt::format("{}/projects/{}/issues?state={}&per_page=100&page={}", base, config.project, state, page_no);
        if (!labels.empty()) url += "&labels=" + labels;
        auto page = get_json(*client, gitlab_get(config.token, config.oauth, std::move(url)), "gitlab issues", true);
        if (!page) return std::unexpected(std::move(page.error()));
        for (const auto& issue : *page) {
            // Tested before the notes request, so an issue past the cap costs no further call.
            if (config.max_issues && docs.size() >= *config.max_issues) return docs;
            const auto iid = int_member(issue, "iid");
            std::optional<core::ParsedJson> notes;
            if (config.include_notes && iid && *iid >= 1) {
                auto got = get_json(*client,
                                    gitlab_get(config.token, config.oauth,
                                               fmt::format("{}/projects/{}/issues/{}/notes?per_page=100", base, config.project, *iid)),
                                    "gitlab notes", true);
                if (!got) return std::unexpected(std::move(got.error()));
                notes = std::move(*got);
            }
            // The iid is the issue's number within the project, and the id and source are built
            // from it, so an issue without one cannot become a document.
            if (!iid) continue;
            const std::string title = text_or_empty(issue, "title");
            std::string content = title.empty() ? std::string() : "# " + title + "\n\n";
            content += text_or_empty(issue, "description");
            if (notes) {
                // Holds pointers into `notes`, which outlives them within this iteration.
                std::vector<const nlohmann::json*> kept;
                // Drops the notes marked as system. The contains() test must come first, because
                // operator[] on a const object needs the key to exist.
                for (const auto& n : *notes)
                    if (!(n.is_object() && n.contains("system") && n["system"] == true)) kept.push_back(&n);
                if (!kept.empty()) {
                    content += "\n\n--- notes ---\n";
                    for (const nlohmann::json* n : kept)
                        if (std::string body = text_or_empty(*n, "body"); !body.empty())
                            content += fmt::format("\n[@{}]: {}\n", username_of(*n), body);
                }
            }
            core::Document d;
            d.id = fmt::format("{}#{}", config.project, *iid);
            d.content = std::move(content);
            nlohmann::json meta = nlohmann::json::object();
            meta["iid"] = *iid;
            meta["title"] = title;
            meta["state"] = text_or_empty(issue, "state");
            meta["author"] = username_of(issue);
            if (auto l = issue.find("labels"); l != issue.end()) {
                std::string names;
                if (l->is_array())
                    for (const auto& e : *l)
                        if (e.is_string()) names += (names.empty() ? "" : ",") + e.get<std::string>();
                meta["labels"] = names;
            }
            // Copied only when they are strings, so a null or absent value leaves no key in the
            // metadata.
            for (const char* key : {"created_at", "updated_at", "web_url"})
                if (auto v = issue.find(key); v != issue.end() && v->is_string()) meta[key] = *v;
            meta["source"] = fmt::format("gitlab:{}#{}", config.project, *iid);
            d.metadata = std::move(meta);
            docs.push_back(std::move(d));
        }
        // A page of fewer than 100 is the last one. With 250 issues the third page holds 50 and
        // ends the loop; with 200 it takes a third, empty page to find the end.
        if (page->size() < 100) return docs;
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
    }
}

LoaderResult<Documents> load_gitlab_files(const GitLabFilesLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string base(trim_trailing_slashes(config.base_url));
    std::vector<core::ParsedJson> blobs;
    // Reads at most 10 pages of 100, so no more than 1000 tree entries are considered, directories
    // included.
    for (int page_no = 1; page_no <= 10; ++page_no) {
        auto page = get_json(*client,
                             gitlab_get(config.token, config.oauth,
                                        fmt::format("{}/projects/{}/repository/tree?ref={}&recursive=true&per_page=100&page={}",
                                                    base, config.project, config.git_ref, page_no)),
                             "gitlab tree", true);
        if (!page) return std::unexpected(std::move(page.error()));
        // Moving a blob out leaves its element in the array, so page->size() below still counts
        // the entries received.
        for (auto& e : *page)
            if (e.is_object() && e.contains("type") && e["type"] == "blob") blobs.emplace_back(std::move(e));
        if (page->size() < 100) break;
    }
    Documents docs;
    for (const auto& entry : blobs) {
        auto path_it = entry.find("path");
        if (path_it == entry.end() || !path_it->is_string()) continue;
        const std::string& path = path_it->get_ref<const std::string&>();
        // Both filters need only the path from the listing, so a file they reject is never
        // requested.
        if (excluded_path(path, config.exclude_paths)) continue;
        if (!has_extension(path, config.extensions)) continue;
        // The API takes the whole file path as one URL segment, so slashes inside it must not act
        // as separators; hence path_segment.
        auto f = send_request(*client, gitlab_get(config.token, config.oauth,
                                                  fmt::format("{}/projects/{}/repository/files/{}?ref={}", base, config.project,
                                                              path_segment(path), config.git_ref)));
        if (!f) return std::unexpected(std::move(f.error()));
        // A file that is listed but not found is skipped, while any other failing status ends the
        // load.
        if (f->status == 404) continue;
        if (!f->success()) return std::unexpected(status_error("gitlab file " + path, f->status, f->body));
        auto body = parse_json_body(f->body);
        if (!body) return std::unexpected(std::move(body.error()));
        if (!body->is_object()) continue;
        auto fp = body->find("file_path");
        if (fp == body->end() || !fp->is_string()) continue;
        // Stays 0 when the reply has no unsigned size; the limit is then not applied and 0 is
        // recorded.
        std::uint64_t size = 0;
        if (auto s = body->find("size"); s != body->end() && s->is_number_unsigned()) {
            size = s->get<std::uint64_t>();
            // The limit itself is allowed: at the default, 1048576 bytes pass and 1048577 do not.
            // Testing here avoids decoding a file that will be dropped.
            if (size > config.max_file_size_bytes) continue;
        }
        // Text that does not decode to UTF-8, as with most binary files, gives nullopt and the
        // file is skipped.
        auto text = repository_file_text(*body);
        if (!text) continue;
        const std::string file_path = fp->get<std::string>();
        core::Document d;
        d.id = fmt::format("{}:{}", config.project, file_path);
        d.content = std::move(*text);
        nlohmann::json meta = nlohmann::json::object();
        meta["path"] = file_path;
        meta["ref"] = config.git_ref;
        meta["blob_id"] = text_or_empty(*body, "blob_id");
        meta["size"] = size;
        if (std::string c = text_or_empty(*body, "last_commit_id"); !c.empty()) meta["last_commit_id"] = c;
        meta["source"] = fmt::format("gitlab:{}/{}@{}", config.project, file_path, config.git_ref);
        d.metadata = std::move(meta);
        docs.push_back(std::move(d));
        // Counts documents made, so skipped files do not use up the cap.
        if (config.max_files && docs.size() >= *config.max_files) return docs;
    }
    return docs;
}

}  // namespace corvane::loaders
