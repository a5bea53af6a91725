// The Error for a runtime wait that did not complete.
#pragma once

#include "core/error.hpp"
#include "rt/status.hpp"

namespace corvane::core {

// Status::cancelled -> Cancelled, Status::deadline -> Timeout; any other status
// becomes Other with `context` and the runtime's description, e.g.
// "stream wait: the operating system refused a thread to replace a blocked worker".
Error wait_error(rt::Status status, std::string_view context);

}  // namespace corvane::core
