/*
 * Reads the arguments shared by the search tools, encodes query text and runs one request through
 * to parsed JSON. search_exchange maps its outcomes in order: a stopped token, a send failure, an
 * unreadable body, a bad status, then a body that is not JSON, with the caller's ServiceTexts as
 * message prefixes. The small readers answer missing or wrongly typed members with a default or an
 * empty value rather than an error, so their callers decide what is fatal.
 */
#include "tools/search/search_common.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "net/status.hpp"
#include "tools/utils/common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools::search {

using json = nlohmann::json;

// The pointer refers into `args`, so it is valid while that object lives unchanged.
const std::string* query_arg(const json& args) noexcept {
    if (!args.is_object()) return nullptr;
    auto it = args.find("query");
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::uint64_t result_count(const json& args) noexcept {
    if (!args.is_object()) return 5;
    auto it = args.find("max_results");
    if (it == args.end()) return 5;
    // Unsigned values are read first, so one above the signed 64-bit range still clamps to 20; 0
    // becomes 1. Negative numbers and floats such as 3.0 fall through to 5.
    if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 20);
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::clamp<std::uint64_t>(std::uint64_t(it->get<std::int64_t>()), 1, 20);
    return 5;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps bytes from 0x80 up positive, so `c >> 4` is a valid index into kHex:
    // byte 0xC3 gives 12 and 3, hence "%C3".
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
                          || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

core::ToolSchema web_search_schema(std::string description) {
    static constexpr std::string_view kParameters = R"({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "Search query."},
    "max_results": {"type": "integer", "description": "Max number of results to return (default 5, max 20).", "default": 5}
  },
  "required": ["query"]
})";
    auto parsed = core::json_parse(kParameters);
    if (!parsed) throw std::logic_error("web_search schema: " + parsed.error().to_string());
    return core::ToolSchema{"web_search", std::move(description), std::move(*parsed)};
}

core::Result<json> search_exchange(const net::HttpClient& client, net::Request request, const rt::CancelToken& token,
                                   const ServiceTexts& texts) {
    auto resp = exchange(client, std::move(request), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        // This comes before the service texts, so a call ended by its token is not reported as a
        // failure of the service.
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        if (resp.error().stage == Exchange::Stage::Send)
            return core::fail(core::Error::other(fmt::format("{}: {}", texts.send, e.text)));
        // From here on the request was sent but its body could not be read. A 2xx status gets the
        // body text; other statuses give the status line with nothing after the colon, since there
        // is no body to quote.
        if (e.status >= 200 && e.status <= 299) return core::fail(core::Error::other(fmt::format("{}: {}", texts.body, e.text)));
        if (e.status == 429 && texts.rate_limited_429) return core::fail(core::Error::rate_limited());
        return core::fail(core::Error::other(fmt::format("{} {}: ", texts.status, net::status_text(e.status))));
    }
    if (resp->status == 429 && texts.rate_limited_429) return core::fail(core::Error::rate_limited());
    if (!resp->success())
        return core::fail(core::Error::other(fmt::format("{} {}: {}", texts.status, net::status_text(resp->status), lossy_utf8(resp->body))));
    auto parsed = core::json_parse(resp->body);
    if (!parsed) return core::fail(core::Error::other(fmt::format("{}: {}", texts.decode, parsed.error().to_string())));
    return std::move(*parsed);
}

std::string string_field(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace corvane::tools::search
