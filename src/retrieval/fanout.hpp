// One task per input on the runtime, gated by a semaphore, one result slot per input.
//
// At most max(max_concurrency, 1) calls run at once (never more permits than inputs, so any
// count is valid). Each task keeps its input's index beside its handle: a task that ends without a
// result puts "{join_text}: {why}" into its own slot, never another input's. A slot that is still
// empty at the end holds `lost_text`. Results come back in input order.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/error.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace corvane::retrieval {

inline rt::Semaphore fan_out_gate(std::size_t max_concurrency, std::size_t inputs) {
  return rt::Semaphore(std::clamp<std::size_t>(max_concurrency, 1, std::max<std::size_t>(inputs, 1)));
}

// `call(i, token)` -> core::Result<T> for input i.
template <class T, class Call>
std::vector<core::Result<T>> fan_out(std::size_t n, std::size_t max_concurrency, Call call, const char* join_text,
                                     const char* lost_text, const rt::CancelToken& token = {}) {
  std::vector<core::Result<T>> out;
  if (n == 0) return out;
  const rt::Semaphore gate = fan_out_gate(max_concurrency, n);
  rt::TaskSet<core::Result<T>> set(token);
  for (std::size_t i = 0; i < n; ++i) {
    set.spawn_gated(gate, [call, i](const rt::CancelToken& t) { return call(i, t); });
  }
  std::vector<std::optional<core::Result<T>>> slots(n);
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      if (done.error() != rt::Status::closed) set.cancel_all();
      break;
    }
    auto& slot = slots[done->index];
    if (done->result) {
      slot.emplace(std::move(*done->result));
    } else {
      slot.emplace(core::fail(core::Error::other(fmt::format("{}: {}", join_text, done->result.error().text))));
    }
  }
  out.reserve(n);
  for (auto& slot : slots) {
    if (slot) {
      out.push_back(std::move(*slot));
    } else {
      out.push_back(core::fail(core::Error::other(lost_text)));
    }
  }
  return out;
}

}  // namespace corvane::retrieval
