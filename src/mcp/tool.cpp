/*
 * Lists the tools of an MCP server and calls them over an McpClient. list_tools sends one request
 * and turns each array entry into a descriptor through read_descriptor. Such a descriptor, paired
 * with a client, makes an McpTool, which presents it as a core schema and sends its calls through
 * call_tool. Client errors are rewrapped as core errors that keep their text, except in call_tool,
 * which hands back the client's outcome as it is.
 */
#include "mcp/tool.hpp"

#include <fmt/core.h>

#include "core/json_read.hpp"

namespace corvane::mcp {
namespace {

// Accepts an object with named fields, or an array of exactly three elements in the order name,
// description, inputSchema. Both forms only set pointers into v, so the type checks below serve
// either one. Unknown object keys are ignored.
std::expected<McpToolDescriptor, std::string> read_descriptor(const json& v) {
    McpToolDescriptor d;
    const json* name = nullptr;
    const json* description = nullptr;
    const json* schema = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("name"); it != v.end()) name = &*it;
        if (auto it = v.find("description"); it != v.end()) description = &*it;
        if (auto it = v.find("inputSchema"); it != v.end()) schema = &*it;
        if (!name) return std::unexpected(std::string("missing field `name`"));
    } else if (v.is_array()) {
        if (v.size() != 3) return std::unexpected(fmt::format("invalid length {}, expected struct McpToolDescriptor with 3 elements", v.size()));
        name = &v[0];
        description = &v[1];
        schema = &v[2];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct McpToolDescriptor",
                                           core::describe_json_value(v)));
    }
    if (!name->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*name)));
    d.name = name->get<std::string>();
    // An absent description and a JSON null both leave the optional empty; any other non-string is
    // an error.
    if (description && !description->is_null()) {
        if (!description->is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", core::describe_json_value(*description)));
        d.description = description->get<std::string>();
    }
    if (!schema) return std::unexpected(std::string("missing field `inputSchema`"));
    // Copied without inspection: the key must be present, but its value may be any JSON, even
    // null.
    d.input_schema = *schema;
    return d;
}

}  // namespace

core::Result<std::vector<McpToolDescriptor>> list_tools(McpClient& client) {
    auto result = client.request("tools/list", json::object());
    if (!result) return core::fail(core::Error::other(result.error().to_string()));
    // For a non-object, end() merely gives the iterator a value; the next test checks is_object()
    // first and so does not look at it.
    auto tools = result->is_object() ? result->find("tools") : result->end();
    if (!result->is_object() || tools == result->end() || !tools->is_array())
        return core::fail(core::Error::other("mcp: tools/list missing `tools`"));
    std::vector<McpToolDescriptor> out;
    out.reserve(tools->size());
    for (const json& t : *tools) {
        auto d = read_descriptor(t);
        // One bad entry fails the whole listing, and the descriptors already read are dropped.
        if (!d) return core::fail(core::Error::other("mcp: bad tool descriptor: " + d.error()));
        out.push_back(std::move(*d));
    }
    return out;
}

Outcome call_tool(McpClient& client, const std::string& name, json arguments) {
    return client.request("tools/call", json{{"arguments", std::move(arguments)}, {"name", name}});
}

core::ToolSchema McpTool::schema() const {
    // A tool without a description gets an empty one here.
    return core::ToolSchema{descriptor_.name, descriptor_.description.value_or(""), descriptor_.input_schema};
}

core::Result<json> McpTool::call(json arguments, const rt::CancelToken&) {
    auto result = call_tool(*client_, descriptor_.name, std::move(arguments));
    if (!result) return core::fail(core::Error::other(result.error().to_string()));
    if (result->is_object()) {
        auto flag = result->find("isError");
        // Only a boolean true marks a failure; a missing flag or the string "true" leaves the
        // result a success.
        if (flag != result->end() && flag->is_boolean() && flag->get<bool>()) {
            std::string message = "MCP tool reported isError=true";
            auto content = result->find("content");
            // Looks at the first content item alone: [{"text":"disk full"}] ends the error with
            // "failed: disk full", while an image item followed by a text item keeps the default
            // message.
            if (content != result->end() && content->is_array() && !content->empty() && (*content)[0].is_object()) {
                auto text = (*content)[0].find("text");
                if (text != (*content)[0].end() && text->is_string()) message = text->get<std::string>();
            }
            return core::fail(core::Error::other(fmt::format("mcp tool '{}' failed: {}", descriptor_.name, message)));
        }
    }
    return std::move(*result);
}

}  // namespace corvane::mcp
