/*
 * Sends search and extract calls to Tavily as JSON posts and reshapes the answers into small fixed
 * objects. Both tools follow the same path: check the arguments, build a body that carries the API
 * key, send it with keyed_post through search_exchange, then copy the wanted fields out. An
 * argument error returns before a request is made. A successful answer whose lists are missing or
 * mistyped gives empty arrays, not an error, so callers can rely on the result keys being there.
 */
#include "tools/search/tavily.hpp"

#include <fmt/core.h>

#include "core/json_write.hpp"
#include "tools/search/search_common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools::search {

using json = nlohmann::json;

namespace {

net::Request keyed_post(std::string_view base, std::string_view path, const json& body) {
    net::Request req = net::Request::post(fmt::format("{}{}", trim_trailing_slashes(base), path), core::json_dump(body));
    req.same_origin_redirects_only = true;
    return req;
}

}  // namespace

core::Result<std::shared_ptr<TavilySearchTool>> TavilySearchTool::create(TavilyConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error())));
    return std::shared_ptr<TavilySearchTool>(new TavilySearchTool(std::move(config), std::move(*client)));
}

core::ToolSchema TavilySearchTool::schema() const {
    return web_search_schema("Search the public web via Tavily. Returns title, url, and snippet for the top results.");
}

core::Result<json> TavilySearchTool::call(json args, const rt::CancelToken& token) {
    const std::string* query = query_arg(args);
    if (!query) return core::fail(core::Error::invalid_input("tavily_search: missing `query`"));
    const std::uint64_t count = result_count(args);
    // `query` points into `args`, which must stay untouched until its text has been copied here.
    json body = {{"api_key", config_.api_key}, {"query", *query}, {"max_results", count}, {"search_depth", config_.search_depth}};
    // The body and decode texts are equal, so an unreadable success body and one that is not JSON
    // share the prefix "tavily decode".
    auto answer = search_exchange(client_, keyed_post(config_.base_url, "/search", body), token,
                                  ServiceTexts{"tavily send", "tavily", "tavily decode", "tavily decode", false});
    if (!answer) return core::fail(std::move(answer.error()));
    json results = json::array();
    if (answer->is_object()) {
        auto list = answer->find("results");
        if (list != answer->end() && list->is_array()) {
            // The service was already asked for `count` results; the bound here holds even if it
            // sends more.
            for (std::size_t i = 0; i < list->size() && i < count; ++i) {
                const json& e = (*list)[i];
                // string_field gives an empty string for a missing member or an element that is
                // not an object, so a malformed element still yields a result with empty texts.
                results.push_back(
                    json{{"title", string_field(e, "title")}, {"url", string_field(e, "url")}, {"snippet", string_field(e, "content")}});
            }
        }
    }
    return json{{"results", std::move(results)}};
}

core::Result<std::shared_ptr<TavilyExtractTool>> TavilyExtractTool::create(TavilyConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error())));
    return std::shared_ptr<TavilyExtractTool>(new TavilyExtractTool(std::move(config), std::move(*client)));
}

core::ToolSchema TavilyExtractTool::schema() const {
    // In these nested initializers a list made up of [string, value] pairs becomes a JSON object
    // and other lists become arrays, which is why {"urls"} is a one-element array. Adding or
    // dropping a brace level changes the schema's shape.
    return core::ToolSchema{
        "web_extract",
        "Fetch full article text from a list of URLs via Tavily /extract. Use after `web_search` to read the top "
        "results rather than relying on snippets.",
        json{{"type", "object"},
             {"properties",
              {{"urls",
                {{"type", "array"},
                 {"items", {{"type", "string"}}},
                 {"description", "URLs to extract (1-20). Supply the URLs from web_search results."}}},
               {"extract_depth",
                {{"type", "string"},
                 {"enum", {"basic", "advanced"}},
                 {"description",
                  "`basic` is faster/cheaper; `advanced` pulls more complete text for JS-heavy pages. Default: basic."}}}}},
             {"required", {"urls"}}}};
}

core::Result<json> TavilyExtractTool::call(json args, const rt::CancelToken& token) {
    json urls = json::array();
    const json* given = nullptr;
    if (args.is_object()) {
        if (auto it = args.find("urls"); it != args.end()) given = &*it;
    }
    // A bare string is accepted as a list of one, though the schema asks for an array.
    if (given && given->is_string()) {
        urls.push_back(*given);
    } else if (given && given->is_array()) {
        // Elements that are not strings are skipped without an error and do not count towards the
        // 20; strings after the twentieth are dropped.
        for (const json& u : *given)
            if (u.is_string() && urls.size() < 20) urls.push_back(u);
    } else {
        return core::fail(core::Error::invalid_input("tavily_extract: missing `urls` (expected array of strings)"));
    }
    // Taken when the array was empty or held no strings; a missing `urls` has already returned
    // above.
    if (urls.empty()) return core::fail(core::Error::invalid_input("tavily_extract: `urls` is empty"));
    std::string depth = "basic";
    // `args` is known to be an object here, because `urls` was found in it. A missing or
    // non-string depth keeps "basic".
    if (auto it = args.find("extract_depth"); it != args.end() && it->is_string()) depth = it->get<std::string>();
    json body = {{"api_key", config_.api_key}, {"urls", std::move(urls)}, {"extract_depth", std::move(depth)}};
    auto answer = search_exchange(client_, keyed_post(config_.base_url, "/extract", body), token,
                                  ServiceTexts{"tavily extract send", "tavily extract", "tavily extract decode",
                                               "tavily extract decode", false});
    if (!answer) return core::fail(std::move(answer.error()));
    json results = json::array();
    json failed = json::array();
    if (answer->is_object()) {
        if (auto list = answer->find("results"); list != answer->end() && list->is_array()) {
            for (const json& e : *list) {
                std::string content;
                // The presence of raw_content decides, not its type: when it is null the content
                // is empty and `content` is not consulted.
                if (e.is_object() && e.contains("raw_content"))
                    content = string_field(e, "raw_content");
                else
                    content = string_field(e, "content");
                results.push_back(json{{"url", string_field(e, "url")}, {"content", std::move(content)}});
            }
        }
        if (auto list = answer->find("failed_results"); list != answer->end() && list->is_array()) {
            for (const json& e : *list) {
                // A failure without a readable reason is still listed, with "unknown" as its
                // error, so its URL is not lost.
                std::string error = "unknown";
                if (e.is_object()) {
                    if (auto it = e.find("error"); it != e.end() && it->is_string()) error = it->get<std::string>();
                }
                failed.push_back(json{{"url", string_field(e, "url")}, {"error", std::move(error)}});
            }
        }
    }
    return json{{"results", std::move(results)}, {"failed_results", std::move(failed)}};
}

}  // namespace corvane::tools::search
