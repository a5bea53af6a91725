// Reading an event-stream response body as it arrives: the data of each event, trimmed, is one
// JSON message; empty data and "[DONE]" are skipped; a last event without its blank line counts.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/error.hpp"
#include "net/sse.hpp"

namespace corvane::mcp {

class SseBodyReader {
public:
    // `on_message` gets every message in order and returns true once reading may stop.
    explicit SseBodyReader(std::function<bool(nlohmann::json)> on_message) : on_message_(std::move(on_message)) {}

    // True when `on_message` asked to stop.
    std::expected<bool, McpError> feed(std::string_view bytes);
    // The body has ended.
    std::expected<bool, McpError> finish();

private:
    std::expected<bool, McpError> event(std::string_view data);
    net::SseParser parser_;
    std::function<bool(nlohmann::json)> on_message_;
};

}  // namespace corvane::mcp
