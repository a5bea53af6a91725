// The Responses-endpoint wire format: input items, request body and reply reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::providers::openai {

struct ResponsesSettings {
  std::optional<std::string> instructions;
  std::optional<std::string> previous_response_id;
};

// The request body (no "stream" key; stop, seed and response_format are not sent). Cannot fail.
nlohmann::json responses_request_body(std::string_view model, const std::vector<core::Message>& messages,
                                      const core::ChatOptions& options, const ResponsesSettings& settings);

// Reads a reply; fails only with "responses: missing output".
core::Result<core::ChatResponse> parse_responses_reply(const nlohmann::json& reply, std::string model);

}  // namespace corvane::providers::openai
