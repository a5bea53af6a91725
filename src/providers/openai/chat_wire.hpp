// The chat-completions wire format: the request body built from messages and options, and the
// reading of a non-streamed reply. No I/O here, so both sides are testable on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace corvane::providers::openai {

// The request body; `stream` only changes the "stream" flag. Cannot fail.
nlohmann::json chat_request_body(std::string_view model, const std::vector<core::Message>& messages,
                                 const core::ChatOptions& options, bool stream);

// One message in the chat-completions form.
nlohmann::json chat_message_json(const core::Message& message);

// The reply of a non-streamed call. Fails only when "choices" or the first choice's "message" is
// missing; every other malformed field takes its default. `model` becomes the response's model.
core::Result<core::ChatResponse> parse_chat_reply(const nlohmann::json& reply, std::string model);

// "stop", "length", "tool_calls"/"function_call", "content_filter"; any other text is Other.
core::FinishReason finish_reason_from_text(std::string_view text) noexcept;

// A count that is a non-negative JSON integer, cut to its low 32 bits; 0 otherwise.
uint32_t usage_count(const nlohmann::json* v) noexcept;

// Arguments text parsed as JSON; text that is not JSON (the empty text included) gives null.
nlohmann::json parse_arguments_or_null(std::string_view text);

// A 32-bit option widened to a 64-bit JSON number; NaN and the infinities become null.
nlohmann::json f32_json(float v);

// "data:{media_type};base64,{data}", the data unchanged.
std::string image_data_url(const core::ImageBase64& image);

// The object member `key`, or nullptr when `v` is not an object or has no such key.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) noexcept;

}  // namespace corvane::providers::openai
