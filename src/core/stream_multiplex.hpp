// Fan-in of chat streams: one request to several labelled models at once, all
// their events merged into one stream in arrival order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::core {

struct MultiplexEvent {
  std::string model_label;
  ChatStreamEvent event;
};

using LabelledModels = std::vector<std::pair<std::string, ChatModelPtr>>;

// The merged stream. Nothing starts until the first `next`: then each model gets
// a pump task (on the blocking pool) that streams the request into a shared
// channel of `buffer` items (0 counts as 1). Items of one model keep their
// order. A model whose stream cannot start contributes one Other error
// "[label] stream init: <error>"; an error item of a model's stream becomes
// "[label] <error>" and that model's stream is read on. A model whose pump the
// OS refused a thread contributes "[label] runtime: the operating system refused
// a thread to run a blocking task: <why>". When a pump's send is lost for want
// of a thread (or `next`'s own wait cannot give its thread's place up), the
// merged stream ends after what was sent before, with an error "[label]
// multiplex wait: runtime: ..." for each model not yet through. `next`
// returns nullopt once every model's stream has ended (at once for no models).
// Destroying the stream cancels the pumps.
class MultiplexStream {
 public:
  MultiplexStream(LabelledModels models, std::vector<Message> messages, ChatOptions options, std::size_t buffer);
  MultiplexStream(MultiplexStream&&) noexcept;
  MultiplexStream& operator=(MultiplexStream&&) noexcept;
  ~MultiplexStream();

  // The next merged item, or nullopt at the end. When `token` ends first:
  // Cancelled (Timeout at a deadline); the stream stays usable.
  std::optional<Result<MultiplexEvent>> next(const rt::CancelToken& token = {});

 private:
  struct State;
  std::unique_ptr<State> st_;
};

MultiplexStream multiplex_chat_streams(LabelledModels models, std::vector<Message> messages, ChatOptions options,
                                       std::size_t buffer);

}  // namespace corvane::core
