// The four interfaces behind which models, embedders, tools and middlewares sit.
//
// Objects are shared through std::shared_ptr and must accept concurrent calls
// from several threads; whatever state they keep between calls is theirs to
// protect. Operations that wait (network, child processes, other tasks) are
// plain blocking functions that take a `const rt::CancelToken&`: they return
// early with Error::cancelled() (or Error::timeout() once the token's deadline
// passed) when it ends. No operation throws; every failure is an `Error`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::core {

// A chat stream, owned by whoever pulls it; it may be moved to and pulled on any
// thread (one puller at a time).
//
// `next` yields the items one at a time: each is an event or an error (an error
// item does not end the stream), and a successful generation ends with exactly
// one StreamDone. nullopt means the stream has ended; later calls keep
// returning nullopt. When `token` ends before an item is ready, `next` returns
// Error::cancelled() (Error::timeout() for a deadline) without consuming
// anything, and the stream stays usable.
//
// Destroying the stream abandons it: any work feeding it is cancelled, never
// waited for.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual std::optional<Result<ChatStreamEvent>> next(const rt::CancelToken& token) = 0;
  // True when the next call to `next` returns at once, without waiting for input: a hint for
  // consumers that hand items on in batches (one wake-up of their reader per batch). False is
  // always safe.
  virtual bool ready() const { return false; }
};

using EventStreamPtr = std::unique_ptr<EventStream>;

class ChatModel {
 public:
  virtual ~ChatModel() = default;

  // Valid while the model lives.
  virtual std::string_view name() const = 0;
  virtual Result<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options,
                                      const rt::CancelToken& token) = 0;
  // Fails as a whole only when the stream cannot be started; later failures
  // arrive as error items. `token` bounds the start only: the returned stream
  // owns its work, and each `next` takes its own token.
  virtual Result<EventStreamPtr> stream(std::vector<Message> messages, const ChatOptions& options,
                                        const rt::CancelToken& token) = 0;
  // Default: `invoke` for each input in order, one at a time, all with the same
  // options; the first error is returned as is and the remaining inputs are
  // never sent. For concurrency use core::batch_concurrent.
  virtual Result<std::vector<ChatResponse>> batch(std::vector<std::vector<Message>> inputs,
                                                  const ChatOptions& options, const rt::CancelToken& token);
};

using Vector = std::vector<float>;

class Embeddings {
 public:
  virtual ~Embeddings() = default;

  virtual std::string_view name() const = 0;
  // Declared length of the vectors, by which callers size indexes and caches.
  virtual std::size_t dimensions() const = 0;
  virtual Result<Vector> embed_query(std::string_view text, const rt::CancelToken& token) = 0;
  // One vector per text, in text order.
  virtual Result<std::vector<Vector>> embed_documents(std::span<const std::string> texts,
                                                      const rt::CancelToken& token) = 0;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // Built anew on each call.
  virtual ToolSchema schema() const = 0;
  // Default: the name field of `schema()`.
  virtual std::string name() const;
  virtual Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) = 0;
};

// Adjusts a request before it reaches a model and observes the response after.
// Middlewares keep no mutable state, so one may sit in many chains and serve
// concurrent calls. Neither hook can fail.
class Middleware {
 public:
  virtual ~Middleware() = default;

  virtual std::string_view name() const = 0;
  // May change the message list and the options (a private copy of the caller's).
  virtual void before_model(std::vector<Message>& messages, ChatOptions& options) const = 0;
  // Sees the messages as sent to the model and its response. Default: nothing.
  virtual void after_model(const std::vector<Message>& messages, const ChatResponse& response) const;
};

using ChatModelPtr = std::shared_ptr<ChatModel>;
using EmbeddingsPtr = std::shared_ptr<Embeddings>;
using ToolPtr = std::shared_ptr<Tool>;
using MiddlewarePtr = std::shared_ptr<const Middleware>;

}  // namespace corvane::core
