// A chat event stream over a streamed reply of server-sent events, for providers whose events are
// read by an assembler:
//   StreamStep (or bool) on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out);
//       handles one event's data, appending the items it yields; `failed` (false) ends the stream
//       after them, `done` ends it with Done at once;
//   bool complete() const;
//       whether the service has said that the reply is finished (a stop event, a finish reason);
//   core::ChatResponse finish();
//       the final response, called once.
// A failure of the event source is one item "sse: {}" (the parser's text), after which the stream
// ends without Done; so does a body that ends before the reply is complete, with the cut-off
// error. Items are produced only as the consumer pulls.
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/interfaces.hpp"
#include "net/sse.hpp"
#include "providers/stream_end.hpp"

namespace corvane::providers {

inline StreamStep as_step(StreamStep s) { return s; }
inline StreamStep as_step(bool more) { return more ? StreamStep::more : StreamStep::failed; }

template <class Assembler>
class SseChatStream final : public core::EventStream {
 public:
  SseChatStream(net::ResponseStream body, Assembler assembler)
      : sse_(std::move(body)), assembler_(std::move(assembler)) {}

  std::optional<core::Result<core::ChatStreamEvent>> next(const rt::CancelToken& token) override {
    while (pending_.empty()) {
      if (ended_) return std::nullopt;
      if (auto early = pull(token)) return early;
      // The events already read are decoded too, so ready() can tell whether more wait here.
      while (!ended_ && sse_.buffered()) {
        if (auto early = pull(token)) return early;
      }
    }
    auto item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

  bool ready() const override { return !pending_.empty() || ended_; }

 private:
  // Reads one event and queues what it gives; an item to return at once when the read failed or
  // the body ended.
  std::optional<core::Result<core::ChatStreamEvent>> pull(const rt::CancelToken& token) {
    auto ev = sse_.next(token);
    if (!ev) {
      // The caller's token ended: nothing was consumed and the stream stays usable.
      if (rt::Status s = token.status(); s != rt::Status::ok)
        return s == rt::Status::deadline ? core::fail(core::Error::timeout()) : core::fail(core::Error::cancelled());
      ended_ = true;
      return core::fail(core::Error::provider(fmt::format("sse: {}", ev.error().to_string())));
    }
    if (!*ev) {
      ended_ = true;
      if (!assembler_.complete()) return core::fail(cut_off_error());
      return core::Result<core::ChatStreamEvent>(core::StreamDone{assembler_.finish()});
    }
    const StreamStep step = as_step(assembler_.on_data((*ev)->data, batch_));
    for (auto& item : batch_) pending_.push_back(std::move(item));
    batch_.clear();
    if (step == StreamStep::done) pending_.emplace_back(core::StreamDone{assembler_.finish()});
    if (step != StreamStep::more) ended_ = true;
    return std::nullopt;
  }

  net::SseStream sse_;
  Assembler assembler_;
  std::vector<core::Result<core::ChatStreamEvent>> batch_;
  std::deque<core::Result<core::ChatStreamEvent>> pending_;
  bool ended_ = false;
};

}  // namespace corvane::providers
