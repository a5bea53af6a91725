/*
 * Fetches pages over the Confluence REST API and turns the page objects into documents.
 * load_confluence takes one of two paths: a request per listed id, or a paged listing of a space
 * whose entries are gathered first and converted at the end. Both paths sign their requests
 * through confluence_get and convert through confluence_page_to_document, which drops pages it
 * cannot use. A failed request ends the load with that error, and what was gathered so far is
 * discarded.
 */
#include "loaders/confluence.hpp"

#include <fmt/format.h>

#include "loaders/net_common.hpp"
#include "net/http.hpp"
#include "text/html_text.hpp"

namespace corvane::loaders {
namespace {

// Null stands for a missing path, where at() alone would throw. The result points into v, so it
// must not outlive v or a change to it.
const nlohmann::json* at_pointer(const nlohmann::json& v, const char* pointer) {
    const auto p = nlohmann::json::json_pointer(pointer);
    return v.contains(p) ? &v.at(p) : nullptr;
}

net::Request confluence_get(const ConfluenceLoaderConfig& config, std::string url) {
    net::Request r = net::Request::get(std::move(url));
    if (const auto* basic = std::get_if<ConfluenceLoaderConfig::Basic>(&config.auth))
        r.header("Authorization", "Basic " + base64_encode(basic->email + ":" + basic->api_token), true);
    else
        r.headers.push_back(net::bearer_auth(std::get<ConfluenceLoaderConfig::Bearer>(config.auth).token));
    return r;
}

}  // namespace

std::optional<core::Document> confluence_page_to_document(const nlohmann::json& page, const std::string& space_key) {
    if (!page.is_object()) return std::nullopt;
    auto id = page.find("id");
    // An id held as a JSON number is refused like a missing one, since the document id is taken as
    // a string.
    if (id == page.end() || !id->is_string()) return std::nullopt;
    const nlohmann::json* body = at_pointer(page, "/body/storage/value");
    if (!body || !body->is_string() || body->get_ref<const std::string&>().empty()) return std::nullopt;
    core::Document d;
    d.id = id->get<std::string>();
    d.content = text::decode_html_entities(text::html_to_text(body->get_ref<const std::string&>(), true));
    nlohmann::json meta = nlohmann::json::object();
    meta["page_id"] = *d.id;
    if (auto title = page.find("title"); title != page.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
        meta["title"] = *title;
    meta["space_key"] = space_key;
    // The unsigned test comes first because reading a very large unsigned value as int64_t could
    // turn it negative. A version of -1 is left out.
    if (const nlohmann::json* v = at_pointer(page, "/version/number");
        v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0))
        meta["version"] = *v;
    meta["source"] = fmt::format("confluence:{}:{}", space_key, *d.id);
    d.metadata = std::move(meta);
    return d;
}

LoaderResult<Documents> load_confluence(const ConfluenceLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string base(trim_trailing_slashes(config.base_url));
    Documents docs;

    if (const auto* ids = std::get_if<std::vector<std::string>>(&config.source)) {
        for (const std::string& id : *ids) {
            // The cap counts documents, not ids: with max_pages 2 and ids 1, 2, 3, where 1 has no
            // body, all three are requested.
            if (config.max_pages && docs.size() >= *config.max_pages) break;
            const std::string url =
                fmt::format("{}/wiki/rest/api/content/{}?expand=body.storage,version,space", base, percent_encode(id));
            auto page = get_json(*client, confluence_get(config, url), "confluence page " + id);
            if (!page) return std::unexpected(std::move(page.error()));
            const nlohmann::json* key = at_pointer(*page, "/space/key");
            const std::string space = key && key->is_string() ? key->get<std::string>() : std::string();
            if (auto d = confluence_page_to_document(*page, space)) docs.push_back(std::move(*d));
        }
        return docs;
    }

    const std::string& space = std::get<ConfluenceLoaderConfig::Space>(config.source).key;
    std::vector<core::ParsedJson> collected;
    std::size_t start = 0;
    PagingGuard paging("confluence content", config.max_pages);
    for (bool listing = true; listing;) {
        const std::string url = fmt::format("{}/wiki/rest/api/content?spaceKey={}&type=page&expand=body.storage,version&limit={}&start={}",
                                            base, percent_encode(space), 100, start);
        auto page = get_json(*client, confluence_get(config, url), "confluence content");
        if (!page) return std::unexpected(std::move(page.error()));
        std::size_t count = 0;
        if (page->is_object())
            if (auto results = page->find("results"); results != page->end() && results->is_array()) {
                count = results->size();
                for (auto& e : *results) {
                    collected.emplace_back(std::move(e));
                    // The break leaves just the entry loop, so the flag is what ends the listing.
                    // The cap counts raw entries here, and pages dropped in the conversion below
                    // still use it up.
                    if (config.max_pages && collected.size() >= *config.max_pages) {
                        listing = false;
                        break;
                    }
                }
            }
        if (!listing) break;
        // A usable reported size replaces the counted entries as the step: if the request for 100
        // is answered with size 25, the next start is 25, not 100.
        std::size_t step = count;
        if (page->is_object())
            if (auto size = page->find("size"); size != page->end() && size->is_number_integer() &&
                                                (size->is_number_unsigned() || size->get<std::int64_t>() >= 0))
                step = size->get<std::size_t>();
        const nlohmann::json* next = at_pointer(*page, "/_links/next");
        // A step of zero would request the same start again, so it ends the listing even when a
        // next link is present.
        if (!next || !next->is_string() || step == 0) break;
        if (auto more = paging.next_page(collected.size()); !more) return std::unexpected(std::move(more.error()));
        start += step;
    }
    for (const auto& p : collected)
        if (auto d = confluence_page_to_document(p, space)) docs.push_back(std::move(*d));
    return docs;
}

}  // namespace corvane::loaders
