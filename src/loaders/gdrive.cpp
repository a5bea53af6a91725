/*
 * Lists files through the Drive API page by page and turns each listed file into a document,
 * fetching its text on the way with one extra request where the type allows it. The folder and the
 * query are combined into one filter that is sent again with each page, together with the token
 * from the page before. A failed request ends the load with its error, dropping the documents
 * gathered so far. The load ends when a page carries no next token or the file cap is reached.
 */
#include "loaders/gdrive.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "loaders/net_common.hpp"
#include "net/charset.hpp"
#include "net/http.hpp"
#include "net/status.hpp"

namespace corvane::loaders {
namespace {

// Drive returns just the fields named here. nextPageToken must stay in the list, or the loop would
// stop after the first page, and a new metadata entry needs its field added.
constexpr std::string_view kFields = "nextPageToken,files(id,name,mimeType,modifiedTime,parents,webViewLink,size)";

// Google's own document formats have no stored bytes to download and must be exported to another
// type; nullopt means the file is not one of the three handled so.
std::optional<std::string_view> export_type(std::string_view mime) {
    if (mime == "application/vnd.google-apps.document") return "text/plain";
    if (mime == "application/vnd.google-apps.spreadsheet") return "text/csv";
    if (mime == "application/vnd.google-apps.presentation") return "text/plain";
    return std::nullopt;
}

// The match is exact, so a type with parameters, or another text/ subtype, does not count as
// textual.
bool textual(std::string_view mime) {
    static constexpr std::string_view kTypes[] = {"text/plain",    "text/csv",         "text/html",
                                                  "text/markdown", "text/tab-separated-values",
                                                  "application/json", "application/x-ndjson"};
    return std::find(std::begin(kTypes), std::end(kTypes), mime) != std::end(kTypes);
}

net::Request drive_get(const GoogleDriveLoaderConfig& config, std::string url) {
    net::Request r = net::Request::get(std::move(url));
    r.headers.push_back(net::bearer_auth(config.access_token));
    return r;
}

// A file's body as text: Http for transport failures, Other "{what} {status}: {body}" outside 2xx.
LoaderResult<std::string> fetch_text(const net::HttpClient& client, net::Request request, const std::string& what) {
    auto response = send_request(client, std::move(request));
    if (!response) return std::unexpected(std::move(response.error()));
    // The status is tested before decoding, so the body of an error reply cannot end up as a
    // document's content.
    if (!response->success()) return std::unexpected(status_error(what, response->status, response->body));
    return net::decode_body(response->body, response->header("Content-Type"));
}

}  // namespace

LoaderResult<Documents> load_google_drive(const GoogleDriveLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    // Trailing slashes go because each URL below adds its own "/files".
    const std::string base(trim_trailing_slashes(config.base_url));
    std::vector<std::string> clauses;
    if (config.folder_id) clauses.push_back(fmt::format("'{}' in parents and trashed = false", *config.folder_id));
    // The parentheses keep an "or" in the caller's query from reaching past the folder clause: 'F'
    // in parents and trashed = false and (name = 'a' or name = 'b').
    if (config.query) clauses.push_back(fmt::format("({})", *config.query));
    std::string filter;
    for (const auto& c : clauses) filter += (filter.empty() ? "" : " and ") + c;

    Documents docs;
    PagingGuard paging("gdrive files.list", config.max_files);
    std::optional<std::string> token;
    for (;;) {
        std::string url = fmt::format("{}/files?pageSize=100&fields={}", base, percent_encode(kFields));
        if (!clauses.empty()) url += "&q=" + percent_encode(filter);
        if (token) url += "&pageToken=" + percent_encode(*token);
        auto page = get_json(*client, drive_get(config, std::move(url)), "gdrive files.list");
        if (!page) return std::unexpected(std::move(page.error()));

        // A page without a `files` array adds no documents, but its next token is still followed.
        if (auto files = page->is_object() ? page->find("files") : page->end(); page->is_object() && files != page->end() && files->is_array()) {
            for (const auto& file : *files) {
                if (!file.is_object()) continue;
                auto id_it = file.find("id");
                if (id_it == file.end() || !id_it->is_string()) continue;
                const std::string id = id_it->get<std::string>();
                const std::string mime = text_or_empty(file, "mimeType");
                // A type outside the list is not skipped here; its text is just not fetched, and
                // `include_binaries` then decides whether it is kept.
                const bool allowed = config.mime_types.empty() ||
                                     std::find(config.mime_types.begin(), config.mime_types.end(), mime) != config.mime_types.end();
                // Unset means not fetched, which differs from an empty body: an empty text file
                // still becomes a document.
                std::optional<std::string> text;
                if (allowed) {
                    if (auto to = export_type(mime)) {
                        auto got = fetch_text(*client,
                                              drive_get(config, fmt::format("{}/files/{}/export?mimeType={}", base,
                                                                            path_segment(id), percent_encode(*to))),
                                              "gdrive export " + id);
                        if (!got) return std::unexpected(std::move(got.error()));
                        text = std::move(*got);
                    } else if (textual(mime)) {
                        auto got = fetch_text(*client, drive_get(config, fmt::format("{}/files/{}?alt=media", base, path_segment(id))),
                                              "gdrive get " + id);
                        if (!got) return std::unexpected(std::move(got.error()));
                        text = std::move(*got);
                    }
                }
                if (!text && !config.include_binaries) continue;

                const std::string name = text_or_empty(file, "name");
                std::string parents;
                if (auto p = file.find("parents"); p != file.end() && p->is_array())
                    for (const auto& e : *p)
                        if (e.is_string()) parents += (parents.empty() ? "" : ",") + e.get<std::string>();
                core::Document d;
                d.id = "gdrive:" + id;
                // The name becomes a heading: "Plan" with the text "Hello" gives "# Plan", a blank
                // line and "Hello"; a file without text gets the heading line alone, and a
                // nameless one has no heading.
                if (text) d.content = name.empty() ? std::move(*text) : fmt::format("# {}\n\n{}", name, *text);
                else d.content = name.empty() ? std::string() : fmt::format("# {}\n", name);
                nlohmann::json meta = nlohmann::json::object();
                meta["file_id"] = id;
                // Optional values are left out when empty, so a reader of the metadata must expect
                // these keys to be absent.
                if (!name.empty()) meta["name"] = name;
                if (!mime.empty()) meta["mime_type"] = mime;
                if (auto m = text_or_empty(file, "modifiedTime"); !m.empty()) meta["modified_time"] = m;
                if (!parents.empty()) meta["parents"] = parents;
                if (auto w = text_or_empty(file, "webViewLink"); !w.empty()) meta["web_view_link"] = w;
                meta["source"] = *d.id;
                d.metadata = std::move(meta);
                docs.push_back(std::move(d));
                // Returning in the middle of a page spares the downloads for the files after the
                // cap.
                if (config.max_files && docs.size() >= *config.max_files) return docs;
            }
        }
        std::string next = text_or_empty(*page, "nextPageToken");
        if (next.empty()) return docs;
        // Both checks run before the new token is used, and a refusal by either one fails the load
        // instead of returning a shortened list.
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
        if (auto used = paging.use_cursor(next); !used) return std::unexpected(std::move(used.error()));
        token = std::move(next);
    }
}

}  // namespace corvane::loaders
