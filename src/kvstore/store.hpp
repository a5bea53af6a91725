// A namespaced key-value store of JSON documents with optional time to live (`Store`), its
// in-process implementation (`InMemoryStore`: an ordered map behind a reader-writer lock), and the
// semantic store that files embedded texts in any Store and ranks them by cosine similarity.
//
// Namespaces are lists of text components; a namespace lies under a prefix when its leading
// components equal the prefix's. Map order: namespaces component by component (bytes), the shorter
// first on a tie, then keys (bytes). Expired items are invisible and removed on access only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <shared_mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "rt/cancel.hpp"

namespace corvane::kvstore {

using Namespace = std::vector<std::string>;

struct StoreItem {
  Namespace namespace_;
  std::string key;
  nlohmann::json value;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  std::optional<uint64_t> expires_at_ms;
  // What decode_embedding makes of `value`, worked out once when the item is put (shared, so copies
  // of the item stay cheap). Left empty by stores that don't fill it in.
  std::shared_ptr<const std::vector<float>> embedding;
};

struct SearchQuery {
  std::optional<std::string> query_text;
  std::vector<std::pair<std::string, nlohmann::json>> matches;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

// Whole milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();
bool under_prefix(const Namespace& ns, const Namespace& prefix);
// Resolves a pointer: "" and "/" are the whole value, the leading "/" is optional, "~1" -> "/" then
// "~0" -> "~", array indices are an optional "+" then digits. nullptr when nothing is there.
const nlohmann::json* json_pointer_lookup(const nlohmann::json& value, std::string_view pointer);
// Kinds must agree: an integer never equals a float (1 != 1.0).
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);
// The numbers of value["_emb"], in order, each as a 32-bit float (other entries skipped): what
// SemanticStore ranks an item by. None when the value is not an object with an "_emb" array.
std::shared_ptr<const std::vector<float>> decode_embedding(const nlohmann::json& value);

class Store {
 public:
  virtual ~Store() = default;
  virtual core::Result<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value,
                                 std::optional<uint64_t> ttl_ms) = 0;
  virtual core::Result<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) = 0;
  virtual core::Result<bool> remove(const Namespace& ns, const std::string& key) = 0;
  virtual core::Result<std::vector<StoreItem>> search(const Namespace& prefix, const SearchQuery& query) = 0;
  virtual core::Result<std::vector<Namespace>> list_namespaces(const Namespace& prefix,
                                                               std::optional<uint64_t> limit) = 0;
};

class InMemoryStore final : public Store {
 public:
  core::Result<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value,
                         std::optional<uint64_t> ttl_ms) override;
  core::Result<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) override;
  core::Result<bool> remove(const Namespace& ns, const std::string& key) override;
  core::Result<std::vector<StoreItem>> search(const Namespace& prefix, const SearchQuery& query) override;
  core::Result<std::vector<Namespace>> list_namespaces(const Namespace& prefix, std::optional<uint64_t> limit) override;

  // get and delete under one exclusive hold: the live item removed, or none.
  std::optional<StoreItem> pop(const Namespace& ns, const std::string& key);
  // What search with no filters and no paging returns, without copying: `visit` sees the live
  // items under `prefix` in search order while the shared lock is held. Expired items found are
  // removed afterwards, as search does.
  void visit_live(const Namespace& prefix, const std::function<void(std::span<const StoreItem* const>)>& visit);
  // Entries in the map, expired ones not yet removed included.
  std::size_t size() const;

 private:
  using Key = std::pair<Namespace, std::string>;
  mutable std::shared_mutex lock_;
  std::map<Key, StoreItem> map_;
};

using StorePtr = std::shared_ptr<Store>;
using InMemoryStorePtr = std::shared_ptr<InMemoryStore>;

struct SemanticHit {
  Namespace namespace_;
  std::string key;
  std::string text;
  nlohmann::json value;
  float score = 0;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
};

class SemanticStore {
 public:
  SemanticStore(StorePtr store, core::EmbeddingsPtr embedder)
      : store_(std::move(store)), embedder_(std::move(embedder)) {}

  core::Result<void> put(const Namespace& ns, const std::string& key, const std::string& text,
                         const nlohmann::json& value, std::optional<uint64_t> ttl_ms,
                         const rt::CancelToken& token = {}) const;
  // (text, value), or none.
  core::Result<std::optional<std::pair<std::string, nlohmann::json>>> get(const Namespace& ns,
                                                                           const std::string& key) const;
  core::Result<bool> remove(const Namespace& ns, const std::string& key) const { return store_->remove(ns, key); }
  core::Result<std::vector<SemanticHit>> search(const Namespace& prefix, std::string_view query, uint64_t k,
                                                const rt::CancelToken& token = {}) const;

 private:
  StorePtr store_;
  core::EmbeddingsPtr embedder_;
};

}  // namespace corvane::kvstore
