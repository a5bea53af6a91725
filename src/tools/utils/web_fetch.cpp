/*
 * Downloads one page and returns its text without the HTML. The body is decoded by its declared
 * content type, reduced to text, has its character references decoded, and is cut to a limit last,
 * so the limit applies to what the caller receives and not to the markup. Failures are sorted by
 * how far the exchange got: argument errors, token errors, send errors, unreadable bodies and
 * unsuccessful statuses each return separately.
 */
#include "tools/utils/web_fetch.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "net/charset.hpp"
#include "net/status.hpp"
#include "text/html_text.hpp"
#include "tools/utils/common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

using json = nlohmann::json;

core::Result<std::shared_ptr<WebFetchTool>> WebFetchTool::create(WebFetchConfig config) {
    // Checked once here, because every call sends this value as a header; a bad one stops
    // construction instead of each later fetch.
    if (!net::valid_header_value(config.user_agent))
        return core::fail(core::Error::other("web_fetch build: the user agent holds a control character"));
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("web_fetch build: {}", client.error())));
    return std::shared_ptr<WebFetchTool>(new WebFetchTool(std::move(config), std::move(*client)));
}

core::ToolSchema WebFetchTool::schema() const {
    return core::ToolSchema{
        "web_fetch",
        "Fetch a URL and return its clean text content (HTML tags / scripts / styles / nav-boilerplate stripped). Use "
        "for known-good static pages (docs, README, Wikipedia). For JS-heavy sites, prefer `web_extract` (Tavily) if "
        "available.",
        json{{"type", "object"},
             {"properties",
              {{"url", {{"type", "string"}, {"description", "Absolute URL (http/https)."}}},
               {"max_chars",
                {{"type", "integer"},
                 {"description", "Optional cap on returned text length. 0 = no cap. Default ~16K chars."}}}}},
             {"required", {"url"}}}};
}

core::Result<json> WebFetchTool::call(json args, const rt::CancelToken& token) {
    auto rec = ArgRecord::read(args, {"url", "max_chars"}, 1, "FetchArgs");
    if (!rec) return core::fail(core::Error::invalid_input("web_fetch args: " + rec.error()));
    auto url = rec->string(0);
    if (!url) return core::fail(core::Error::invalid_input("web_fetch args: " + url.error()));
    auto max_chars = rec->opt_u64(1);
    if (!max_chars) return core::fail(core::Error::invalid_input("web_fetch args: " + max_chars.error()));
    if (!url->starts_with("http://") && !url->starts_with("https://"))
        return core::fail(core::Error::invalid_input("web_fetch: `url` must start with http:// or https://"));

    net::Request req = net::Request::get(*url);
    req.headers.push_back(net::Header{"User-Agent", config_.user_agent, false});
    auto resp = exchange(client_, std::move(req), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        // Comes before the stage is looked at, so a failure tied to the token is not described as
        // a network error.
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        if (resp.error().stage == Exchange::Stage::Send)
            return core::fail(core::Error::other(fmt::format("web_fetch send: {}", e.text)));
        // Past the send stage a status is known although the body could not be read. A 2xx status
        // means the body itself was the problem, so its text is reported; otherwise the status
        // matters more and the detail after the colon stays empty.
        if (e.status >= 200 && e.status <= 299)
            return core::fail(core::Error::other(fmt::format("web_fetch decode: {}", e.text)));
        return core::fail(core::Error::other(fmt::format("web_fetch {}: ", net::status_text(e.status))));
    }
    if (!resp->success()) {
        // The error page is decoded like a normal one but not stripped of HTML, and at most 1024
        // bytes of it go into the message.
        std::string text = net::decode_body(resp->body, resp->header("content-type"));
        return core::fail(core::Error::other(
            fmt::format("web_fetch {}: {}", net::status_text(resp->status), cut_at_char_boundary(text, 1024))));
    }
    std::string page = net::decode_body(resp->body, resp->header("content-type"));
    // The raw body is no longer needed once decoded. Releasing it here keeps a large page from
    // being held a further time during the text conversion; clear alone would usually keep the
    // memory.
    resp->body.clear();
    resp->body.shrink_to_fit();
    // Readable text: character references decoded too, as this tool's callers are promised.
    std::string text = text::decode_html_entities(text::html_to_text(page, config_.strip_boilerplate));
    // An explicit 0 from the caller overrides the configured default and lifts the limit; only an
    // absent value falls back to it.
    const std::uint64_t limit = max_chars->value_or(config_.default_max_chars);
    bool truncated = false;
    // Both sides are byte counts. The cut backs up to a whole character: with a limit of 5, four
    // ASCII letters followed by a two-byte character leave 4 bytes, and truncated is set.
    if (limit != 0 && text.size() > limit) {
        text.resize(cut_at_char_boundary(text, std::size_t(limit)).size());
        truncated = true;
    }
    // Taken before text is moved into the result. It is the length in bytes after any cut.
    const std::size_t count = text.size();
    return json{{"url", std::move(*url)}, {"text", std::move(text)}, {"truncated", truncated}, {"char_count", count}};
}

}  // namespace corvane::tools
