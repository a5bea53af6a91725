// Remote tools: the descriptors of "tools/list" and `McpTool`, a core tool that calls one of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/interfaces.hpp"
#include "mcp/client.hpp"

namespace corvane::mcp {

struct McpToolDescriptor {
    std::string name;
    std::optional<std::string> description;
    json input_schema;
};

// One "tools/list" request; the descriptors in the server's order (no further page is asked for).
core::Result<std::vector<McpToolDescriptor>> list_tools(McpClient& client);

// The raw "tools/call" result envelope for any tool name.
Outcome call_tool(McpClient& client, const std::string& name, json arguments);

class McpTool final : public core::Tool {
public:
    McpTool(McpToolDescriptor descriptor, McpClientPtr client)
        : descriptor_(std::move(descriptor)), client_(std::move(client)) {}

    core::ToolSchema schema() const override;
    // The result envelope; a result flagged "isError" fails with its first text.
    core::Result<json> call(json arguments, const rt::CancelToken& token) override;

private:
    McpToolDescriptor descriptor_;
    McpClientPtr client_;  // keeps the connection (and a stdio child) alive
};

}  // namespace corvane::mcp
