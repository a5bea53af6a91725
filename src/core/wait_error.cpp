#include "core/wait_error.hpp"

#include <fmt/format.h>

namespace corvane::core {

Error wait_error(rt::Status status, std::string_view context) {
  switch (status) {
    case rt::Status::cancelled: return Error::cancelled();
    case rt::Status::deadline: return Error::timeout();
    default: return Error::other(fmt::format("{}: {}", context, rt::describe(status)));
  }
}

}  // namespace corvane::core
