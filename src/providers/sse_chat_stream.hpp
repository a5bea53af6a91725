// A chat event stream over a streamed reply of server-sent events, for providers whose events are
// read by an assembler:
//   bool on_data(std::string_view data, std::vector<core::Result<core::ChatStreamEvent>>& out);
//       handles one event's data, appending the items it yields; false ends the stream after them;
//   core::ChatResponse finish();
//       the final response, called once when the body ends without error.
// A failure of the event source is one item "sse: {}" (the parser's text), after which the stream
// ends without Done. Items are produced only as the consumer pulls.
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/interfaces.hpp"
#include "net/sse.hpp"

namespace corvane::providers {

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
      return core::Result<core::ChatStreamEvent>(core::StreamDone{assembler_.finish()});
    }
    if (!assembler_.on_data((*ev)->data, batch_)) ended_ = true;
    for (auto& item : batch_) pending_.push_back(std::move(item));
    batch_.clear();
    return std::nullopt;
  }

  net::SseStream sse_;
  Assembler assembler_;
  std::vector<core::Result<core::ChatStreamEvent>> batch_;
  std::deque<core::Result<core::ChatStreamEvent>> pending_;
  bool ended_ = false;
};

}  // namespace corvane::providers
