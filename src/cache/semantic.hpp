// The semantic cache: answers a chat request from an earlier response when the text of its last user
// message is close, by cosine similarity of embeddings, to a prompt answered before.
//
// SemanticCache is the store: an embedder, a threshold (clamped into [0, 1], NaN kept, and then
// nothing ever hits), a capacity and the entries (oldest first) behind a reader-writer lock that is
// never held across the embedder. A lookup on an empty store calls nothing; otherwise it embeds the
// text, scores every entry on the oneTBB pool (f32 sums in index order over the common prefix of the
// two vectors; a zero norm scores 0) and serves the best entry (the later one on ties) when its score
// is at least the threshold. An insert embeds the text again, drops the oldest entry when the store is
// full and appends; a capacity of 0 stores nothing. Entries are immutable once stored, so a lookup
// copies only their handles.
//
// SemanticCachedChatModel wraps a chat model with a store: no user message, or a stream, goes straight
// to the inner model; a failed lookup fails the call; a failed insert is only a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/interfaces.hpp"
#include "rt/fork.hpp"
#include "rt/shared_mutex.hpp"

namespace corvane::cache {

// Cosine score of one stored vector against the query (`query_norm` precomputed), as the lookup uses it.
float semantic_score(std::span<const float> query, float query_norm, std::span<const float> entry);

class SemanticCache {
 public:
  struct Entry {
    core::Vector embedding;
    core::ChatResponse response;
  };

  SemanticCache(core::EmbeddingsPtr embeddings, float threshold, uint64_t max_entries);

  core::Result<std::optional<core::ChatResponse>> lookup(std::string_view text, const rt::CancelToken& token) const;
  core::Result<void> insert(std::string_view text, core::ChatResponse response, const rt::CancelToken& token);
  void clear();
  std::size_t len() const;

  float threshold() const { return threshold_; }
  uint64_t max_entries() const { return max_entries_; }

 private:
  core::EmbeddingsPtr embeddings_;
  uint64_t max_entries_;
  // Lets a waiting insert in before later lookups. Held across fork() by the forking thread, so that
  // a child goes on with whole entries; made anew in the child.
  mutable rt::WriterFirstSharedMutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // oldest first
  float threshold_;
  rt::ForkHook fork_hook_{[this] { mutex_.lock(); }, [this] { mutex_.unlock(); }, [this] { mutex_.make_anew(); }};
};

using SemanticCachePtr = std::shared_ptr<SemanticCache>;

class SemanticCachedChatModel final : public core::ChatModel {
 public:
  SemanticCachedChatModel(core::ChatModelPtr inner, SemanticCachePtr cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}

  std::string_view name() const override { return inner_->name(); }
  core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                          const rt::CancelToken& token) override;
  core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;

 private:
  core::ChatModelPtr inner_;
  SemanticCachePtr cache_;
};

}  // namespace corvane::cache
