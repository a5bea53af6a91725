// Read-through wrappers: CachedChatModel puts an LlmCache in front of a chat model, CachedEmbeddings
// an EmbeddingCache in front of an embedder. Both key entries with keys.hpp, hold no lock and no
// state beyond their fields, and do not coalesce identical requests in flight.
//
// CachedChatModel::invoke: key over (inner name now, messages, options); a failed lookup fails the
// call; a hit returns the stored response unchanged; a miss calls the inner model and stores every
// successful response (a failed store is only a warning). Streams go straight to the inner model.
//
// CachedEmbeddings: the namespace is the inner embedder's name at construction. A stored vector whose
// length is not the inner embedder's width (when it reports one) was written by another embedder of
// that name; the text is then looked up, and stored, under a key that holds the width as well.
// embed_documents looks every text up in order, sends all misses (repeats included) in one inner
// call, refuses a result of the wrong length, then stores the vectors one by one; a failed store
// fails the call.
#pragma once

#include <optional>
#include <string>

#include "cache/backends.hpp"
#include "core/interfaces.hpp"

namespace corvane::cache {

class CachedChatModel final : public core::ChatModel {
 public:
  CachedChatModel(core::ChatModelPtr inner, LlmCachePtr cache) : inner_(std::move(inner)), cache_(std::move(cache)) {}

  std::string_view name() const override { return inner_->name(); }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

  // The hit of `invoke` when the backend answers at once (memory): the stored response, or nothing
  // when the backend would have to wait or has no entry (then `invoke` does the whole call).
  std::optional<core::ChatResponse> try_hit_at_once(const std::vector<core::Message>& messages,
                                                    const core::ChatOptions& options);

 private:
  core::ChatModelPtr inner_;
  LlmCachePtr cache_;
};

class CachedEmbeddings final : public core::Embeddings {
 public:
  CachedEmbeddings(core::EmbeddingsPtr inner, EmbeddingCachePtr cache)
      : namespace_(inner->name()), inner_(std::move(inner)), cache_(std::move(cache)) {}

  std::string_view name() const override { return namespace_; }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                          const rt::CancelToken& token) override;

 private:
  // One text's lookup: the vector on a hit, and the key a fresh vector is stored under.
  struct Lookup {
    std::optional<core::Vector> vector;
    std::string key;
  };
  core::Result<Lookup> lookup(std::string_view text, const rt::CancelToken& token);

  std::string namespace_;
  core::EmbeddingsPtr inner_;
  EmbeddingCachePtr cache_;
};

}  // namespace corvane::cache
