// JSON text straight to Python values, read by the strict reader with no JSON value in between:
// the fast path for large texts read often (a streamed answer read at every token).
#pragma once

#include <string_view>

#include "python/frame.hpp"

namespace corvane::py {

// The value of a text that holds exactly one JSON value (white space around it allowed), converted
// as json_to_py converts: dicts with their keys in sorted byte order (a key given twice keeps its
// last value), integers as int, other numbers as float. nullptr, with no Python error set, when the
// text does not read; a Python failure (memory) throws PyErrSet.
PyObject* json_text_to_py(std::string_view text);

}  // namespace corvane::py
