// The embeddings wire format: request body and reply reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace corvane::providers::openai {

nlohmann::json embeddings_request_body(std::string_view model, const std::vector<std::string>& texts,
                                       std::optional<uint64_t> dimensions);

// The vectors in input order: placed by the items' "index" fields when every item has one, else in
// the order of "data". Non-numeric members of an "embedding" array are left out.
core::Result<std::vector<std::vector<float>>> parse_embeddings_reply(const nlohmann::json& reply);

}  // namespace corvane::providers::openai
