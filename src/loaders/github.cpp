/*
 * Loads GitHub issues or repository files as documents through the REST API, one request at a
 * time. Issues are read from numbered pages, with a further request for the comments of an issue
 * that has some. Files start from one recursive tree listing, whose entries are filtered by path,
 * size and extension before the contents of each remaining one are requested and decoded. Failed
 * requests end the load with an error, except that a file answered with 404 is passed over.
 */
#include "loaders/github.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "loaders/net_common.hpp"
#include "net/http.hpp"

namespace corvane::loaders {
namespace {

constexpr std::string_view kUserAgent = "corvane-github-loader/0.1";

// Shared by the requests of both loaders. The version header pins the API's behaviour, and GitHub
// rejects requests that have no User-Agent.
net::Request github_get(const std::string& token, std::string url) {
    net::Request r = net::Request::get(std::move(url));
    r.headers.push_back(net::bearer_auth(token));
    r.header("X-GitHub-Api-Version", "2022-11-28");
    r.header("Accept", "application/vnd.github+json");
    r.header("User-Agent", std::string(kUserAgent));
    return r;
}

// Gives an empty string when "user" is null or missing, so an issue or comment without an author
// is still kept. The pointer is static so that it is parsed once.
std::string login_of(const nlohmann::json& o) {
    static const auto kLogin = nlohmann::json::json_pointer("/user/login");
    return o.is_object() && o.contains(kLogin) && o.at(kLogin).is_string() ? o.at(kLogin).get<std::string>() : std::string();
}

// A path the service listed: a segment that is empty, "." or ".." would make the request name
// another resource, so such entries are not fetched.
bool plain_path(std::string_view path) {
    // "src/a.cpp" passes; "a/../b" fails at its second segment, and a leading, trailing or doubled
    // slash fails through the empty segment it makes. An empty path fails as well.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

// Goes by code point, not by byte, since some white space takes several bytes in UTF-8. The bytes
// kept are copied unchanged, and the loop needs `utf8_next` to move `next` forward each time.
std::string remove_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        const char32_t c = core::utf8_next(text, next);
        if (!core::is_white_space(c)) out.append(text.substr(i, next - i));
        i = next;
    }
    return out;
}

std::optional<std::string> repository_file_text(const nlohmann::json& body) {
    auto content = body.is_object() ? body.find("content") : body.end();
    if (!body.is_object() || content == body.end() || !content->is_string()) return std::nullopt;
    // A missing or non-string encoding is taken as base64; text under another encoding name is
    // returned as it stands.
    const std::string encoding = body.contains("encoding") && body["encoding"].is_string() ? body["encoding"].get<std::string>()
                                                                                         : std::string("base64");
    if (encoding != "base64") return content->get<std::string>();
    // GitHub breaks its base64 into lines, so the white space must go before decoding: "aGVs", a
    // line feed and "bG8=" join to "aGVsbG8=", which decodes to "hello".
    auto bytes = core::base64_decode(remove_whitespace(content->get_ref<const std::string&>()));
    // Bytes that are not valid UTF-8 give nullopt, which is how binary files are left out by
    // `load_github_files`.
    if (!bytes || !core::utf8_valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

LoaderResult<Documents> load_github_issues(const GithubIssuesLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string base(trim_trailing_slashes(config.base_url));
    std::string labels;
    for (const auto& l : config.labels) labels += (labels.empty() ? "" : ",") + l;
    Documents docs;
    PagingGuard paging("github issues", config.max_issues);
    // GitHub numbers its pages from 1.
    for (std::size_t page_no = 1;; ++page_no) {
        std::string url = fmt::format("{}/repos/{}/{}/issues?state={}&per_page=100&page={}", base, config.owner, config.repo,
                                      config.state, page_no);
        if (!labels.empty()) url += "&labels=" + labels;
        auto page = get_json(*client, github_get(config.token, std::move(url)), "github issues", true);
        if (!page) return std::unexpected(std::move(page.error()));
        for (const auto& issue : *page) {
            // Declared inside the loop so that one issue's comments cannot carry over to the next.
            core::ParsedJson comments(nlohmann::json::array());
            // The listing already carries the comment count, which saves a request for each issue
            // that has none.
            if (config.include_comments && int_member(issue, "comments").value_or(0) > 0) {
                const std::int64_t n = int_member(issue, "number").value_or(0);
                auto got = get_json(*client,
                                    github_get(config.token, fmt::format("{}/repos/{}/{}/issues/{}/comments?per_page=100",
                                                                         base, config.owner, config.repo, n)),
                                    "github comments", true);
                if (!got) return std::unexpected(std::move(got.error()));
                comments = std::move(*got);
            }
            const auto number = int_member(issue, "number");
            // The number is part of the id and of "source", so an entry without one cannot be
            // named and is skipped.
            if (!number) continue;
            const std::string title = text_or_empty(issue, "title");
            std::string content = title.empty() ? std::string() : "# " + title + "\n\n";
            content += text_or_empty(issue, "body");
            // An issue titled "Crash" with the body "Boom" and a comment "Fixed" by ann reads "#
            // Crash", "Boom", the comments line, then "[@ann]: Fixed". Comments with an empty body
            // are dropped, though the separator line stays.
            if (config.include_comments && !comments.empty()) {
                content += "\n\n--- comments ---\n";
                for (const auto& c : comments)
                    if (std::string body = text_or_empty(c, "body"); !body.empty())
                        content += fmt::format("\n[@{}]: {}\n", login_of(c), body);
            }
            core::Document d;
            d.id = fmt::format("{}/{}#{}", config.owner, config.repo, *number);
            d.content = std::move(content);
            nlohmann::json meta = nlohmann::json::object();
            meta["number"] = *number;
            meta["title"] = title;
            meta["state"] = text_or_empty(issue, "state");
            meta["user"] = login_of(issue);
            // GitHub's issues endpoint returns pull requests too and marks them with this member;
            // they are kept and flagged, not filtered out.
            meta["is_pull_request"] = issue.contains("pull_request");
            if (auto l = issue.find("labels"); l != issue.end()) {
                std::string names;
                if (l->is_array())
                    for (const auto& e : *l)
                        if (auto n = e.is_object() ? e.find("name") : e.end(); e.is_object() && n != e.end() && n->is_string())
                            names += (names.empty() ? "" : ",") + n->get<std::string>();
                meta["labels"] = names;
            }
            // Copied only when they are strings, so a null or missing value leaves the key out.
            for (const char* key : {"created_at", "updated_at", "html_url"})
                if (auto v = issue.find(key); v != issue.end() && v->is_string()) meta[key] = *v;
            meta["source"] = fmt::format("github:{}/{}#{}", config.owner, config.repo, *number);
            d.metadata = std::move(meta);
            docs.push_back(std::move(d));
            if (config.max_issues && docs.size() >= *config.max_issues) return docs;
        }
        // 100 must match `per_page` in the URL: a shorter page is the last one. With exactly 100
        // issues, a second, empty page is requested and ends the loop. The test counts entries
        // received, not documents made, so skipped entries do not end it early.
        if (page->size() < 100) return docs;
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
    }
}

LoaderResult<Documents> load_github_files(const GithubFilesLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string base(trim_trailing_slashes(config.base_url));
    auto tree = get_json(*client,
                         github_get(config.token, fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", base, config.owner,
                                                              config.repo, config.ref)),
                         "github tree");
    if (!tree) return std::unexpected(std::move(tree.error()));
    Documents docs;
    auto entries = tree->is_object() ? tree->find("tree") : tree->end();
    // A reply without a tree array gives an empty list, not an error.
    if (!tree->is_object() || entries == tree->end() || !entries->is_array()) return docs;
    for (const auto& entry : *entries) {
        // The tree also lists directories and submodules; blobs are the entries with file content.
        if (!entry.is_object() || !entry.contains("type") || entry["type"] != "blob") continue;
        auto path_it = entry.find("path");
        if (path_it == entry.end() || !path_it->is_string()) continue;
        // Refers into `tree`, which therefore has to outlive the loop.
        const std::string& path = path_it->get_ref<const std::string&>();
        if (!plain_path(path)) continue;
        if (excluded_path(path, config.exclude_paths)) continue;
        // This and the other filters run before the contents request, so a rejected entry costs no
        // call. An entry with no usable size passes.
        if (auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned() &&
                                            size->get<std::uint64_t>() > config.max_file_size_bytes)
            continue;
        if (!has_extension(path, config.extensions)) continue;
        auto f = send_request(*client, github_get(config.token, fmt::format("{}/repos/{}/{}/contents/{}?ref={}", base, config.owner,
                                                                            config.repo, percent_encode_path(path), config.ref)));
        if (!f) return std::unexpected(std::move(f.error()));
        // A listed file that cannot be found is passed over, so one such entry does not fail the
        // whole load.
        if (f->status == 404) continue;
        if (!f->success()) return std::unexpected(status_error("github contents " + path, f->status, f->body));
        auto body = parse_json_body(f->body);
        if (!body) return std::unexpected(std::move(body.error()));
        // The contents endpoint answers with an array for a directory; anything but an object is
        // skipped.
        if (!body->is_object()) continue;
        auto cpath = body->find("path");
        if (cpath == body->end() || !cpath->is_string()) continue;
        auto text = repository_file_text(*body);
        if (!text) continue;
        const std::string p = cpath->get<std::string>();
        core::Document d;
        // The id leaves out the ref, so the same file loaded at two refs has one id; "source"
        // tells them apart, as in github:o/r/src/a.cpp@main. Both use the path from the contents
        // reply, not the one from the tree.
        d.id = fmt::format("{}/{}:{}", config.owner, config.repo, p);
        d.content = std::move(*text);
        nlohmann::json meta = nlohmann::json::object();
        meta["path"] = p;
        meta["ref"] = config.ref;
        meta["sha"] = text_or_empty(*body, "sha");
        // Stays 0 when the reply gives no unsigned size, so the "size" key is always present.
        std::uint64_t size = 0;
        if (auto s = body->find("size"); s != body->end() && s->is_number_unsigned()) size = s->get<std::uint64_t>();
        meta["size"] = size;
        if (std::string url = text_or_empty(*body, "html_url"); !url.empty()) meta["html_url"] = url;
        meta["source"] = fmt::format("github:{}/{}/{}@{}", config.owner, config.repo, p, config.ref);
        d.metadata = std::move(meta);
        docs.push_back(std::move(d));
        // The cap counts documents made, so entries skipped after their request do not use it up.
        if (config.max_files && docs.size() >= *config.max_files) return docs;
    }
    return docs;
}

}  // namespace corvane::loaders
