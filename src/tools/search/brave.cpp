/*
 * Runs one web search request per call and reduces the service's answer to a list of title, url
 * and snippet. The arguments are checked before a request is built, and a failed exchange is
 * returned as the error. An answer without the expected nesting gives an empty list, not an error.
 */
#include "tools/search/brave.hpp"

#include <fmt/core.h>

#include "tools/search/search_common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools::search {

using json = nlohmann::json;

core::Result<std::shared_ptr<BraveSearchTool>> BraveSearchTool::create(BraveSearchConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error())));
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<BraveSearchTool>(new BraveSearchTool(std::move(config), std::move(*client)));
}

core::ToolSchema BraveSearchTool::schema() const {
    return web_search_schema("Search the public web via Brave Search. Returns title, url, and snippet for the top results.");
}

core::Result<json> BraveSearchTool::call(json args, const rt::CancelToken& token) {
    const std::string* query = query_arg(args);
    if (!query) return core::fail(core::Error::invalid_input("brave_search: missing `query`"));
    const std::uint64_t count = result_count(args);
    // Trimming avoids a double slash before the path, and encoding keeps a character such as & in
    // the query from starting a new parameter.
    net::Request req = net::Request::get(
        fmt::format("{}/res/v1/web/search?q={}&count={}", trim_trailing_slashes(config_.base_url), percent_encode(*query), count));
    req.headers.push_back(net::Header{"Accept", "application/json", false});
    req.headers.push_back(net::Header{"X-Subscription-Token", config_.api_key, true});
    auto answer = search_exchange(client_, std::move(req), token,
                                  ServiceTexts{"brave send", "brave", "brave decode", "brave decode", true});
    if (!answer) return core::fail(std::move(answer.error()));
    // Starts as an array so that no hits yield [] and not null.
    json results = json::array();
    if (answer->is_object()) {
        auto web = answer->find("web");
        if (web != answer->end() && web->is_object()) {
            auto list = web->find("results");
            if (list != web->end() && list->is_array()) {
                // The count is applied again here, so a longer answer is cut: 20 entries with a
                // count of 5 give 5.
                for (std::size_t i = 0; i < list->size() && i < count; ++i) {
                    const json& e = (*list)[i];
                    results.push_back(json{{"title", string_field(e, "title")},
                                           {"url", string_field(e, "url")},
                                           {"snippet", string_field(e, "description")}});
                }
            }
        }
    }
    return json{{"results", std::move(results)}};
}

}  // namespace corvane::tools::search
