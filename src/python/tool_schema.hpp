// What the `tool` decorator derives from a Python function: the JSON type of each parameter from
// its annotation, the parameter schema from the signature, the description from the docstring.
// Everything runs with the interpreter lock held; Python errors raise PyErrSet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "python/frame.hpp"

namespace corvane::py {

// `o.__name__` when it is a str; nothing otherwise (a failing read counts as none).
std::optional<std::string> python_type_name(PyObject* o);

// "string", "integer", "number", "boolean", "array" or "object" for an annotation; `empty` is
// `inspect.Parameter.empty`. Only errors of the `typing` module itself propagate.
const char* json_type_for_annotation(PyObject* annotation, PyObject* empty);

// The text before the first "\n\n", trimmed of Unicode white space (possibly empty).
std::string doc_first_paragraph(std::string_view doc);

// {"type": "object", "properties": {...}, "required": [...]} from `inspect.signature(func)`:
// *args and **kwargs skipped, arrays with "items": {}, parameters without default required.
nlohmann::json derive_tool_parameters(PyObject* func);

// The first paragraph of `func.__doc__`, or `name` when there is none.
std::string derive_tool_description(PyObject* func, const std::string& name);

}  // namespace corvane::py
