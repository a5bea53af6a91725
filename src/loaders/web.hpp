// The web page loader and the sitemap loader. Pages come back as the server sent them (raw HTML,
// decoded to UTF-8 by the Content-Type charset); the HTML-to-Markdown transformer is the step that
// turns them into Markdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"

namespace re2 {
class RE2;
}

namespace corvane::loaders {

inline constexpr std::string_view kDefaultUserAgent = "corvane-loaders/0.1.2";
// The sitemap protocol's own size limit for one sitemap file; a larger body fails that fetch.
inline constexpr std::size_t kMaxSitemapBytes = 50u << 20;

struct WebLoaderConfig {
    std::string url;
    std::chrono::seconds timeout{30};
    std::string user_agent{kDefaultUserAgent};
};

struct SitemapLoaderConfig {
    std::string sitemap_url;
    std::chrono::seconds timeout{30};
    std::string user_agent{kDefaultUserAgent};
    std::shared_ptr<const re2::RE2> include;  // unanchored; null: every URL
    std::shared_ptr<const re2::RE2> exclude;
    std::size_t max_urls = 200;
};

// One document: the body as text whatever the status, with "status_code" and "content_type".
LoaderResult<Documents> fetch_web_page(const WebLoaderConfig& config);

struct SitemapEntries {
    std::vector<std::string> pages;
    std::vector<std::string> children;  // child sitemaps of a sitemap index
};
// The <loc> values of a urlset (pages) or a sitemapindex (children), trimmed, with XML
// references decoded.
SitemapEntries parse_sitemap_xml(std::string_view body);

// The body of one sitemap; Other "sitemap {url} {status}: {body}" outside 2xx.
LoaderResult<std::string> fetch_sitemap(const SitemapLoaderConfig& config, const std::string& url);

// The pages of a sitemap (one index level), selected and capped, each as `fetch_web_page` makes
// it plus "sitemap_source".
LoaderResult<Documents> load_sitemap(const SitemapLoaderConfig& config);

}  // namespace corvane::loaders
