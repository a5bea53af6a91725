// The text by which a Python exception is reported inside the system.
#pragma once

#include <string>

#include "python/frame.hpp"

namespace corvane::py {

// "QualName: str(exception)" for the pending Python exception (class name followed by
// ": <exception str() failed>" when str() itself fails). The exception is consumed: nothing is left
// pending; an interrupt is handed on first (see catch_interrupt). Needs the interpreter lock.
std::string python_error_summary();

}  // namespace corvane::py
