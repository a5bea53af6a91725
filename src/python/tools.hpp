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

}  // namespace corvane::py
