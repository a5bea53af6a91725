// What the web search tools share: the query argument, the result count, query encoding, the
// fixed parameter schema of "web_search", and how a service's answer is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "net/http.hpp"

namespace corvane::tools::search {

// The "query" text of the arguments, or nullptr when the arguments hold none.
const std::string* query_arg(const nlohmann::json& args) noexcept;

// "max_results" as a count from 1 to 20 when it is a JSON integer of 0 or more; 5 otherwise.
std::uint64_t result_count(const nlohmann::json& args) noexcept;

// UTF-8 bytes percent-encoded, keeping ASCII letters, digits and "-._~" ("a b&c" gives "a%20b%26c").
std::string percent_encode(std::string_view text);

// The schema of the three "web_search" tools, from one fixed text.
core::ToolSchema web_search_schema(std::string description);

// The texts of one service's failures ("brave send: {}", "brave {}: {}", "brave decode: {}").
struct ServiceTexts {
    std::string_view send;    // "brave send"
    std::string_view status;  // "brave"
    std::string_view body;    // a success body that cannot be read
    std::string_view decode;  // a success body that is not JSON
    bool rate_limited_429 = false;
};

// Sends `request` and returns the success body parsed as JSON, or the service's error.
core::Result<nlohmann::json> search_exchange(const net::HttpClient& client, net::Request request,
                                             const rt::CancelToken& token, const ServiceTexts& texts);

// The member `key` of `v` when `v` is an object and the member a string; else the empty string.
std::string string_field(const nlohmann::json& v, const char* key);

}  // namespace corvane::tools::search
