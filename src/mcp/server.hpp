// The MCP server: tools, resources and prompts served over a pair of descriptors (standard input
// and output), one JSON-RPC message per line, one message at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"

namespace corvane::mcp {

struct McpPromptMessage {
    std::string role;
    std::string text;
};

// Readers and renderers fail with a text.
using ResourceReader = std::function<std::expected<std::string, std::string>()>;
using PromptRenderer =
    std::function<std::expected<std::vector<McpPromptMessage>, std::string>(const nlohmann::json& arguments)>;

struct McpResource {
    std::string uri;
    std::string name;
    std::string description;
    std::string mime_type;
    std::shared_ptr<ResourceReader> reader;
};

struct McpPromptArgument {
    std::string name;
    std::string description;
    bool required = false;
};

struct McpPrompt {
    std::string name;
    std::string description;
    std::vector<McpPromptArgument> arguments;
    std::shared_ptr<PromptRenderer> renderer;
};

struct RpcError {
    std::int64_t code;
    std::string message;
};

struct McpServer {
    std::vector<core::ToolPtr> tools;
    std::vector<McpResource> resources;
    std::vector<McpPrompt> prompts;
    std::string name = "corvane-mcp-server";
    std::string version = "0.1.0";

    static McpServer make(std::vector<core::ToolPtr> tools);

    // Serves standard input and output until the input ends; the first I/O error otherwise. A
    // cancelled `cancel` ends it ("cancelled") once the message being handled is answered.
    std::expected<void, std::string> serve_stdio(const rt::CancelToken& cancel = {}) const;
    // The same over any pair of descriptors.
    std::expected<void, std::string> serve(int in_fd, int out_fd, const rt::CancelToken& cancel = {}) const;
};

// One message in, its reply out (none for a notification). Never fails.
std::optional<nlohmann::json> mcp_server_dispatch(const McpServer& server, const nlohmann::json& message);

nlohmann::json mcp_server_initialize(const McpServer& server);
nlohmann::json mcp_server_tools_list(const McpServer& server);
nlohmann::json mcp_server_prompts_list(const McpServer& server);
std::expected<nlohmann::json, RpcError> mcp_server_prompts_get(const McpServer& server, const nlohmann::json& params);
nlohmann::json mcp_server_resources_list(const McpServer& server);
std::expected<nlohmann::json, RpcError> mcp_server_resources_read(const McpServer& server,
                                                                  const nlohmann::json& params);

}  // namespace corvane::mcp
