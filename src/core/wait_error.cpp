/*
 * Turns the status of an unfinished wait into an Error, keeping cancels, timeouts and refused
 * threads apart.
 */
#include "core/wait_error.hpp"

#include <fmt/format.h>

#include "rt/detail/wait.hpp"

namespace corvane::core {

Error wait_error(rt::Status status, std::string_view context) {
  switch (status) {
    case rt::Status::cancelled: return Error::cancelled();
    case rt::Status::deadline: return Error::timeout();
    // The refusal's own text (a refused wait is never a cancel).
    case rt::Status::no_thread:
      return Error::other(fmt::format("{}: {}", context, rt::refused_thread_message(rt::detail::last_refused_os_error())));
    default: return Error::other(fmt::format("{}: {}", context, rt::describe(status)));
  }
}

Error cancelled_unless_refused(rt::Status status, std::string_view context) {
  // Every status but no_thread gives Cancelled here, even deadline, which wait_error would report
  // as a timeout.
  return status == rt::Status::no_thread ? wait_error(status, context) : Error::cancelled();
}

}  // namespace corvane::core
