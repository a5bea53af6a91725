/*
 * Turns a search call into one GET request to an Instant Answer endpoint, and its JSON answer into
 * a flat list of title, url and snippet objects. call checks the query, clamps the count, builds
 * the URL and hands the exchange to search_exchange; the parsed answer then goes to
 * duckduckgo_results, which needs no network and can be run on a stored answer. A complete
 * abstract takes the first place, and related topics fill what is left. Instances come from
 * create, because the HTTP client must be built before the constructor can take it.
 */
#include "tools/search/duckduckgo.hpp"

#include <fmt/core.h>

#include "tools/search/search_common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools::search {

using json = nlohmann::json;

namespace {

// A topic with a non-empty FirstURL gives one result: its Text split at the first " - " into
// title and snippet (both the whole text when it has none).
void duckduckgo_topic(const json& topic, json& out) {
    if (!topic.is_object()) return;
    std::string url = string_field(topic, "FirstURL");
    if (url.empty()) return;
    std::string text = string_field(topic, "Text");
    std::string title = text, snippet = text;
    // For "Rust - A language" dash is 4, so the title is "Rust" and the snippet starts at 7, past
    // the three-character separator; later separators stay in the snippet.
    if (std::size_t dash = text.find(" - "); dash != std::string::npos) {
        title = text.substr(0, dash);
        snippet = text.substr(dash + 3);
    }
    out.push_back(json{{"title", std::move(title)}, {"url", std::move(url)}, {"snippet", std::move(snippet)}});
}

}  // namespace

json duckduckgo_results(const json& answer, std::size_t count) {
    json out = json::array();
    if (!answer.is_object() || count == 0) return out;
    std::string abstract = string_field(answer, "AbstractText");
    std::string abstract_url = string_field(answer, "AbstractURL");
    // An abstract without a source URL is dropped, as a result needs a link. When kept it counts
    // towards `count`, so a count of 1 leaves no room for topics.
    if (!abstract.empty() && !abstract_url.empty()) {
        auto heading = answer.find("Heading");
        std::string title = heading != answer.end() && heading->is_string() ? heading->get<std::string>() : "Summary";
        out.push_back(json{{"title", std::move(title)}, {"url", std::move(abstract_url)}, {"snippet", std::move(abstract)}});
    }
    auto related = answer.find("RelatedTopics");
    if (related == answer.end() || !related->is_array()) return out;
    for (const json& entry : *related) {
        if (out.size() >= count) break;
        if (entry.is_object()) {
            // An entry holding a Topics array is a group: its members are flattened into the same
            // list, one level deep, and the group itself gives no result.
            if (auto group = entry.find("Topics"); group != entry.end() && group->is_array()) {
                for (const json& sub : *group) {
                    // The limit is tested against results produced, so topics skipped for lack of
                    // a URL use up none of it.
                    if (out.size() >= count) break;
                    duckduckgo_topic(sub, out);
                }
                continue;
            }
        }
        duckduckgo_topic(entry, out);
    }
    return out;
}

core::Result<std::shared_ptr<DuckDuckGoSearchTool>> DuckDuckGoSearchTool::create(DuckDuckGoConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error())));
    return std::shared_ptr<DuckDuckGoSearchTool>(new DuckDuckGoSearchTool(std::move(config), std::move(*client)));
}

core::ToolSchema DuckDuckGoSearchTool::schema() const {
    return web_search_schema(
        "Search the public web via DuckDuckGo's Instant Answer API (no API key required). Best for definitions, "
        "encyclopedic queries, and disambiguation. For deep web search, prefer BraveSearch or TavilySearch.");
}

core::Result<json> DuckDuckGoSearchTool::call(json args, const rt::CancelToken& token) {
    const std::string* query = query_arg(args);
    if (!query) return core::fail(core::Error::invalid_input("duckduckgo_search: missing `query`"));
    const std::uint64_t count = result_count(args);
    // Encoding keeps a query such as "a&b=c" inside q; unencoded it would add a parameter.
    net::Request req = net::Request::get(fmt::format("{}/?q={}&format=json&no_html=1&no_redirect=1&skip_disambig=1",
                                                     trim_trailing_slashes(config_.base_url), percent_encode(*query)));
    req.headers.push_back(net::Header{"user-agent", "corvane/0.1", false});
    // The final false leaves a 429 as an ordinary Other error that names the status.
    auto answer = search_exchange(client_, std::move(req), token, ServiceTexts{"ddg send", "ddg", "ddg body", "ddg decode", false});
    if (!answer) return core::fail(std::move(answer.error()));
    return json{{"results", duckduckgo_results(*answer, std::size_t(count))}};
}

}  // namespace corvane::tools::search
