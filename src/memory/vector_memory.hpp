// A memory that recalls past messages by meaning: appended messages queue in `pending`; a flush
// embeds the whole queue with one embed_documents call; retrieval embeds the query and ranks every
// stored message by cosine similarity (over the common prefix of the two vectors), best first,
// ties in storing order. The pinned system message is kept apart and never embedded.
// Copies share one state; each of its three parts has its own reader-writer lock, and no lock is
// held while the embedder works.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "core/records.hpp"
#include "rt/cancel.hpp"

namespace corvane::memory {

// Cosine similarity of the first min(|q|, |v|) components, in 32-bit floats; 0 when either norm is 0.
float prefix_cosine(std::span<const float> q, std::span<const float> v);

class VectorStoreMemory {
 public:
  VectorStoreMemory(core::EmbeddingsPtr embeddings, uint64_t default_top_k);

  void append(core::Message message);
  void set_system(std::optional<core::Message> message);
  std::optional<core::Message> system() const;
  void clear();
  std::size_t pending_len() const;
  std::size_t embedded_len() const;

  // Embeds everything pending; returns the number of embedded entries after it, 0 when nothing
  // was pending. On failure the taken messages go back to the front of `pending`, in order. A
  // clear while the embedder works discards the batch: it is neither stored nor put back.
  core::Result<std::size_t> flush(const rt::CancelToken& token = {}) const;
  // k 0 means default_top_k.
  core::Result<std::vector<std::pair<core::Message, float>>> retrieve_for(std::string_view query, uint64_t k,
                                                                          const rt::CancelToken& token = {}) const;
  core::Result<std::vector<core::Message>> build_context(std::string_view query, core::Message current, uint64_t k,
                                                         const rt::CancelToken& token = {}) const;

 private:
  struct Entry {
    core::Message message;
    std::vector<float> vector;
    float norm2 = 0;  // sum of squares of the whole vector
  };
  struct State {
    core::EmbeddingsPtr embeddings;
    mutable std::shared_mutex embedded_lock;
    std::vector<Entry> embedded;
    mutable std::shared_mutex pending_lock;
    std::vector<core::Message> pending;
    mutable std::shared_mutex system_lock;
    std::optional<core::Message> system;
    uint64_t default_top_k = 1;
    // Clears so far, counted under the pending lock; a flush stores its batch only when none
    // came between taking the batch and storing it.
    std::atomic<uint64_t> clears{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::memory
