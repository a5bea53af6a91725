// The Error for a runtime wait that did not complete.
#pragma once

#include "core/error.hpp"
#include "rt/status.hpp"

namespace corvane::core {

// Status::cancelled -> Cancelled, Status::deadline -> Timeout; Status::no_thread
// becomes Other with `context` and the refusal's text ("stream wait: runtime: the
// operating system refused a thread to run a blocking task: ..."), never a cancel;
// any other status Other with `context` and the runtime's description.
Error wait_error(rt::Status status, std::string_view context);

// For a wait the caller's end stopped, reported as Cancelled: a wait refused its thread
// (Status::no_thread) is the refusal's own error instead (wait_error), never a cancel.
Error cancelled_unless_refused(rt::Status status, std::string_view context);

}  // namespace corvane::core
