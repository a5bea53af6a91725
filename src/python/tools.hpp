// corvane.tools: the Python classes of the built-in tools, Python function tools, and the two
// extractors through which other bindings take tools: `extract_tool` (one object) and
// `extract_tool_list` (a list, for the agents and concurrent dispatch).
#pragma once

#include <vector>

#include "core/interfaces.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// A new reference to the tool `o` holds, or ValueError "expected a corvane.tools tool
// (FunctionTool, BraveSearchTool, ...)". Nothing is copied.
core::ToolPtr extract_tool(PyObject* o);

// One new reference per element of `list` (a list or subclass), in order, or ValueError "tools must
// be FunctionTool, BraveSearchTool, ..." naming every accepted class.
std::vector<core::ToolPtr> extract_tool_list(PyObject* list);

// The FunctionTool class (function_tool.cpp) and the tool it wraps.
ClassSpec& function_tool_spec();
core::ToolPtr function_tool_of(PyObject* o);  // o must be an instance

// The SubagentTool class (agents.cpp) and the tool it holds.
ClassSpec& subagent_tool_spec();
core::ToolPtr subagent_tool_of(PyObject* o);  // o must be an instance

// The network tool classes (tools_network.cpp) and the tools they hold (o must be an instance).
ClassSpec& brave_search_spec();
core::ToolPtr brave_search_of(PyObject* o);
ClassSpec& tavily_search_spec();
core::ToolPtr tavily_search_of(PyObject* o);
ClassSpec& tavily_extract_spec();
core::ToolPtr tavily_extract_of(PyObject* o);
ClassSpec& duckduckgo_search_spec();
core::ToolPtr duckduckgo_search_of(PyObject* o);
ClassSpec& http_request_spec();
core::ToolPtr http_request_of(PyObject* o);
ClassSpec& web_fetch_spec();
core::ToolPtr web_fetch_of(PyObject* o);
ClassSpec& webhook_spec();
core::ToolPtr webhook_of(PyObject* o);
ClassSpec& gmail_send_spec();
core::ToolPtr gmail_send_of(PyObject* o);
ClassSpec& tts_audio_spec();
core::ToolPtr tts_audio_of(PyObject* o);
ClassSpec& dalle_image_spec();
core::ToolPtr dalle_image_of(PyObject* o);
ClassSpec& whisper_transcribe_spec();
core::ToolPtr whisper_transcribe_of(PyObject* o);

// The McpTool class (mcp.cpp) and the remote tool it holds.
ClassSpec& mcp_tool_spec();
core::ToolPtr mcp_tool_of(PyObject* o);

}  // namespace corvane::py
