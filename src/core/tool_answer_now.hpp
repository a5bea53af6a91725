// A tool that can sometimes give a call's result at once, without running anything (a cache
// hit): a dispatcher asks it first and runs the call as usual only when there is no answer, so
// the answer skips the task hand-off, the permit and the wake-up.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core {

class AnswersNow {
 public:
  virtual ~AnswersNow() = default;

  // The result `call(arguments, ...)` would give now, when it is at hand without running the
  // tool; none otherwise (the caller then makes the call). Never blocks on the tool's work.
  virtual std::optional<nlohmann::json> answer_now(const nlohmann::json& arguments) = 0;
};

}  // namespace corvane::core
