// The "/embeddings" request shape that Jina and Voyage share: a bearer-authorised POST of
// {"input", "model", ...} answered by {"data": [{"embedding": [...]}, ...]}. `service` names the
// provider in the trace event ("{service} embed") and in every error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::providers {

// The vectors in input order (by the items' "index" fields when every item has one, else in the
// order of "data"): "{service} embed: missing `data`" / "{service} embed: missing `embedding`" otherwise.
core::Result<std::vector<core::Vector>> parse_data_vectors(const nlohmann::json& reply, std::string_view service);

// POSTs `body` to "{base_url without trailing '/'}/embeddings" and reads the vectors; a refusal is
// "{service} embed {status}: {body}" (429 RateLimited).
core::Result<std::vector<core::Vector>> data_embed_request(const net::HttpClient& client, std::string_view base_url,
                                                           std::string_view api_key, const nlohmann::json& body,
                                                           std::string_view service, std::string_view model,
                                                           std::size_t n, const rt::CancelToken& token);

}  // namespace corvane::providers
