#include "loaders/web.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/keyed_hash.hpp"
#include "core/trace.hpp"
#include "core/white_space.hpp"
#include "loaders/net_common.hpp"
#include "net/charset.hpp"
#include "net/status.hpp"
#include "net/url.hpp"

namespace corvane::loaders {
namespace {

// `url` as an error quotes it: without its user info, and with what may still come from its password
// masked (net::masked_text).
std::string quoted_url(std::string_view url) { return net::masked_text(net::without_user_info(url), net::url_masks(url)); }

constexpr std::string_view kSitemapTarget = "corvane_loaders::sitemap";

void warn(const std::string& message) {
    if (core::trace::enabled(core::trace::Level::Warn, kSitemapTarget))
        core::trace::event(core::trace::Level::Warn, kSitemapTarget, message, {{"message", message}});
}

net::Request get_request(const std::string& url, const std::string& user_agent) {
    net::Request r = net::Request::get(url);
    r.header("User-Agent", user_agent);
    return r;
}

// The Content-Type value when it is made only of visible ASCII and tabs, else "".
std::string content_type_text(const net::HeaderList& headers) {
    const std::string* ct = net::find_header(headers, "Content-Type");
    if (!ct) return {};
    for (const char c : *ct)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    return *ct;
}

LoaderResult<core::Document> fetch_page(const net::HttpClient& client, const WebLoaderConfig& config) {
    auto response = client.send(get_request(config.url, config.user_agent));
    if (!response) return std::unexpected(http_error(response.error()));
    const std::string content_type = content_type_text(response->headers);
    core::Document d;
    d.id = address_without_password(config.url);
    d.content = net::decode_body(response->body, response->header("Content-Type"));
    nlohmann::json meta = nlohmann::json::object();
    meta["source"] = *d.id;
    meta["status_code"] = response->status;
    meta["content_type"] = content_type;
    d.metadata = std::move(meta);
    return d;
}

LoaderResult<std::string> fetch_sitemap_with(const net::HttpClient& client, const SitemapLoaderConfig& config,
                                             const std::string& url) {
    auto stream = client.stream(get_request(url, config.user_agent));
    if (!stream) return std::unexpected(http_error(stream.error()));
    // Read at most the protocol's limit; a larger body is not a sitemap we can trust.
    std::string bytes;
    std::optional<LoaderError> failure;
    for (;;) {
        auto piece = stream->next();
        if (!piece) {
            failure = http_error(piece.error());
            break;
        }
        if (!*piece) break;
        if (bytes.size() + (*piece)->size() > kMaxSitemapBytes) {
            failure = LoaderError{LoaderError::Kind::Http,
                                  fmt::format("sitemap body exceeds the limit of {} bytes", kMaxSitemapBytes)};
            break;
        }
        bytes += **piece;
    }
    const std::string* ct = net::find_header(stream->headers(), "Content-Type");
    if (!stream->success()) {
        const std::string body = failure ? std::string() : net::decode_body(bytes, ct);
        return std::unexpected(
            LoaderError::other(fmt::format("sitemap {} {}: {}", quoted_url(url), net::status_text(stream->status()), body)));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return net::decode_body(bytes, ct);
}

bool ascii_iequal_at(std::string_view s, std::size_t at, std::string_view lower) {
    if (s.size() - at < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The next position of `lower` (lower-case ASCII) in `s` at or after `from`, any ASCII case.
std::size_t ifind(std::string_view s, std::string_view lower, std::size_t from) {
    const char first = lower[0];
    const char upper = char(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first);
    for (std::size_t i = from; i < s.size(); ++i) {
        const std::size_t a = s.find(first, i), b = s.find(upper, i);
        i = std::min(a, b);
        if (i == std::string_view::npos) return i;
        if (ascii_iequal_at(s, i, lower)) return i;
    }
    return std::string_view::npos;
}

}  // namespace

LoaderResult<Documents> fetch_web_page(const WebLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    auto doc = fetch_page(*client, config);
    if (!doc) return std::unexpected(std::move(doc.error()));
    Documents out;
    out.push_back(std::move(*doc));
    return out;
}

SitemapEntries parse_sitemap_xml(std::string_view body) {
    // The name has no letter whose Unicode lower case differs from its ASCII one, so an ASCII
    // case-insensitive search finds what a search of the fully lower-cased body would.
    const bool index = ifind(body, "<sitemapindex", 0) != std::string_view::npos;
    std::vector<std::string> locs;
    // A <loc ...> start tag, text without '<', then </loc> in any case.
    std::size_t at = 0;
    while ((at = ifind(body, "<loc", at)) != std::string_view::npos) {
        const std::size_t gt = body.find('>', at + 4);
        if (gt == std::string_view::npos) break;
        const std::size_t lt = body.find('<', gt + 1);
        if (lt == std::string_view::npos) break;
        if (!ascii_iequal_at(body, lt, "</loc>")) {
            // A "<loc" whose name ends before this '>' would find the same '>' and the same '<':
            // resume where that can no longer be, not at each of them (quadratic on "<loc <loc …").
            at = std::max(at + 4, gt - 3);
            continue;
        }
        const std::string_view value = core::trim_white_space(body.substr(gt + 1, lt - gt - 1));
        if (!value.empty()) locs.push_back(decode_xml_references(value));
        at = lt + 6;
    }
    SitemapEntries out;
    (index ? out.children : out.pages) = std::move(locs);
    return out;
}

LoaderResult<std::string> fetch_sitemap(const SitemapLoaderConfig& config, const std::string& url) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    return fetch_sitemap_with(*client, config, url);
}

LoaderResult<Documents> load_sitemap(const SitemapLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    auto root = fetch_sitemap_with(*client, config, config.sitemap_url);
    if (!root) return std::unexpected(std::move(root.error()));
    SitemapEntries entries = parse_sitemap_xml(*root);
    root->clear();
    std::vector<std::string> urls = std::move(entries.pages);
    const std::size_t bound = config.max_urls > SIZE_MAX / 2 ? SIZE_MAX : config.max_urls * 2;
    // The index is a finite list, so children that add nothing (failed, empty, nested indexes)
    // are only skipped; a child listed again is read once.
    core::KeyedSet<std::string_view> read;
    for (const std::string& child : entries.children) {
        if (urls.size() >= bound) break;
        if (!read.insert(child).second) continue;
        auto body = fetch_sitemap_with(*client, config, child);
        if (!body) {
            warn(fmt::format("sitemap child fetch failed: {}: {}", child, body.error().to_string()));
            continue;
        }
        // A sitemap index inside an index contributes nothing: one level only.
        SitemapEntries inner = parse_sitemap_xml(*body);
        for (auto& u : inner.pages) urls.push_back(std::move(u));
    }

    std::vector<std::string> kept;
    core::KeyedSet<std::string_view> seen;
    seen.reserve(urls.size());
    for (const std::string& u : urls) {
        if (kept.size() >= config.max_urls) break;
        if (!seen.insert(u).second) continue;
        if (config.include && !re2::RE2::PartialMatch(u, *config.include)) continue;
        if (config.exclude && re2::RE2::PartialMatch(u, *config.exclude)) continue;
        kept.push_back(u);
    }

    const std::string sitemap_source = address_without_password(config.sitemap_url);
    Documents out;
    out.reserve(kept.size());
    for (std::string& u : kept) {
        WebLoaderConfig page{std::move(u), config.timeout, config.user_agent};
        auto doc = fetch_page(*client, page);
        if (!doc) {
            warn(fmt::format("sitemap page fetch failed: {}: {}", quoted_url(page.url), doc.error().to_string()));
            continue;
        }
        doc->metadata.mut()["sitemap_source"] = sitemap_source;
        out.push_back(std::move(*doc));
    }
    return out;
}

}  // namespace corvane::loaders
