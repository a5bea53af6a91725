/*
 * Searches small child texts by vector similarity and returns the parent documents they link to.
 * Indexing stores the parents first, then embeds the children and adds them to the vector store,
 * each with its parent's id in its metadata; retrieval follows that link back through the parent
 * store. The two indexers share this base and differ in their children: one splits the parents,
 * the other takes ready-made texts with each parent. A failure after the parents are stored
 * returns an error but leaves them in the store.
 */
#include "retrieval/parent_document.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/fanout.hpp"
#include "core/keyed_hash.hpp"
#include "core/uuid.hpp"

namespace corvane::retrieval {
namespace {

using Docs = std::vector<core::Document>;

// Even k = 1 searches this many children: several best children often share one parent.
constexpr std::size_t kMinChildFetch = 16;

// Links a child to its parent, replacing any link it had.
void set_parent_link(core::Document& child, const std::string& parent_id) {
  nlohmann::json& metadata = child.metadata.mut();
  // Setting a string key needs an object, so metadata of another kind is replaced and its old
  // value dropped.
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata[kParentIdKey] = parent_id;
}

}  // namespace

// A child_k_factor of 0 counts as 1, and an absent filter is kept as a null pointer, the form in
// which the search receives it.
ParentLinkedRetriever::ParentLinkedRetriever(VectorStorePtr vector_store, core::EmbeddingsPtr embeddings,
                                             DocStorePtr parent_store, std::size_t child_k_factor,
                                             std::optional<MetadataFilter> filter)
    : vector_store_(std::move(vector_store)),
      embeddings_(std::move(embeddings)),
      parent_store_(std::move(parent_store)),
      child_k_factor_(std::max<std::size_t>(child_k_factor, 1)),
      filter_(filter ? std::make_unique<MetadataFilter>(std::move(*filter)) : nullptr) {}

ParentLinkedRetriever::~ParentLinkedRetriever() = default;

core::Result<Docs> ParentLinkedRetriever::retrieve(std::string_view query, std::size_t k,
                                                   const rt::CancelToken& token) {
  if (k == 0) return Docs{};
  // With a factor of 4, k = 3 fetches max(12, 16) = 16 children and k = 10 fetches 40. The
  // multiplication saturates, so a huge k cannot wrap to a small fetch.
  const std::size_t fetch = std::max(saturating_mul(k, child_k_factor_), kMinChildFetch);
  auto vector = embeddings_->embed_query(query, token);
  if (!vector) return core::fail(std::move(vector.error()));
  auto children = vector_store_->similarity_search(*vector, fetch, filter_.get(), token);
  if (!children) return core::fail(std::move(children.error()));

  std::vector<std::string> ids;
  // The views point into the children's metadata, which stays unchanged while the set is in use.
  // Views into ids would break when that vector grows.
  core::KeyedSet<std::string_view> seen;
  for (const auto& child : *children) {
    // Parents rank by their first child in search order: children of A, B, A, C with k = 2 give A,
    // B.
    if (ids.size() >= k) break;
    const nlohmann::json& metadata = *child.metadata;
    if (!metadata.is_object()) continue;
    auto link = metadata.find(kParentIdKey);
    // A child without a text link is passed over and takes none of the k places.
    if (link == metadata.end() || !link->is_string()) continue;
    const auto& id = link->get_ref<const std::string&>();
    if (seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return Docs{};

  auto parents = parent_store_->get_many(ids, token);
  if (!parents) return core::fail(std::move(parents.error()));
  Docs out;
  out.reserve(parents->size());
  // A linked parent that the store no longer has is left out, so fewer than k documents may come
  // back.
  for (auto& parent : *parents)
    if (parent) out.push_back(std::move(*parent));
  return out;
}

core::Result<std::vector<std::string>> ParentLinkedRetriever::store_parents(std::vector<core::Document>& parents,
                                                                            const rt::CancelToken& token) {
  std::vector<std::string> ids;
  ids.reserve(parents.size());
  std::vector<std::pair<std::string, core::Document>> entries;
  entries.reserve(parents.size());
  for (auto& parent : parents) {
    // The new id is written into the caller's document too, so the stored copy and the one split
    // later agree.
    if (!parent.id) parent.id = core::uuid_v4_text();
    ids.push_back(*parent.id);
    // Stores a copy because index_documents still splits the originals; ids[i] belongs to
    // parents[i].
    entries.emplace_back(*parent.id, parent);
  }
  auto stored = parent_store_->put_many(std::move(entries), token);
  if (!stored) return core::fail(std::move(stored.error()));
  return ids;
}

// ------------------------------------------------------------------------ ParentDocumentRetriever

ParentDocumentRetriever::ParentDocumentRetriever(std::shared_ptr<const splitters::ChildSplitter> child_splitter,
                                                 VectorStorePtr vector_store, core::EmbeddingsPtr embeddings,
                                                 DocStorePtr parent_store, std::size_t child_k_factor,
                                                 std::optional<MetadataFilter> filter)
    : ParentLinkedRetriever(std::move(vector_store), std::move(embeddings), std::move(parent_store), child_k_factor,
                            std::move(filter)),
      child_splitter_(std::move(child_splitter)) {}

core::Result<std::vector<std::string>> ParentDocumentRetriever::index_documents(Docs parents,
                                                                                const rt::CancelToken& token) {
  if (parents.empty()) return std::vector<std::string>{};
  // Parents go in before their children, so a search that finds a child can already load its
  // parent.
  auto ids = store_parents(parents, token);
  if (!ids) return ids;

  Docs children;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (auto& child : child_splitter_->split_document(parents[i])) {
      // Set after splitting, so it overrides a link the child may have taken over from its
      // parent's metadata.
      set_parent_link(child, (*ids)[i]);
      child.id.reset();  // the vector store gives each child an id of its own
      children.push_back(std::move(child));
    }
  }
  // Parents that produced no children stay stored, and their ids are still returned.
  if (children.empty()) return ids;

  std::vector<std::string> texts;
  texts.reserve(children.size());
  for (const auto& child : children) texts.push_back(child.content);
  auto vectors = embeddings_->embed_documents(texts, token);
  if (!vectors) return core::fail(std::move(vectors.error()));
  // Vectors pair with children by position, so a differing count is refused before anything
  // reaches the vector store.
  if (vectors->size() != children.size())
    return core::fail(core::Error::other(
        fmt::format("embed_documents returned {} embeddings for {} children", vectors->size(), children.size())));
  auto added = vector_store_->add(std::move(children), std::move(*vectors), token);
  if (!added) return core::fail(std::move(added.error()));
  return ids;
}

// --------------------------------------------------------------------------- MultiVectorRetriever

MultiVectorRetriever::MultiVectorRetriever(VectorStorePtr vector_store, core::EmbeddingsPtr embeddings,
                                           DocStorePtr parent_store, std::size_t child_k_factor,
                                           std::size_t embed_chunk_size, std::size_t embed_concurrency,
                                           std::optional<MetadataFilter> filter)
    : ParentLinkedRetriever(std::move(vector_store), std::move(embeddings), std::move(parent_store), child_k_factor,
                            std::move(filter)),
      embed_chunk_size_(embed_chunk_size),
      embed_concurrency_(embed_concurrency) {}

core::Result<std::vector<std::string>> MultiVectorRetriever::index(std::vector<MultiVectorItem> items,
                                                                   const rt::CancelToken& token) {
  if (items.empty()) return std::vector<std::string>{};
  Docs parents;
  parents.reserve(items.size());
  // Only the parent is moved out; the perspectives stay in items for the loop below.
  for (auto& item : items) parents.push_back(std::move(item.parent));
  auto ids = store_parents(parents, token);
  if (!ids) return ids;
  parents.clear();

  std::vector<std::string> texts;
  std::vector<std::size_t> owners;  // the item of each kept text
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (auto& text : items[i].perspectives) {
      // Skipping blanks breaks the alignment with items, hence owners: texts "a", "" for item 0
      // and "b" for item 1 leave texts a, b with owners 0, 1.
      if (splitters::is_blank(text)) continue;
      texts.push_back(std::move(text));
      owners.push_back(i);
    }
  }
  if (texts.empty()) return ids;

  // A short count is reported by the concurrent embedding itself; this check guards the pairing.
  auto vectors = core::embed_documents_concurrent(embeddings_, texts, embed_chunk_size_, embed_concurrency_, token);
  if (!vectors) return core::fail(std::move(vectors.error()));
  if (vectors->size() != texts.size())
    return core::fail(core::Error::other(
        fmt::format("MultiVectorRetriever: expected {} embeddings, got {}", texts.size(), vectors->size())));

  Docs children;
  children.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    core::Document child;
    child.content = std::move(texts[i]);
    // The link is the child's only metadata; nothing from the parent's own metadata is copied.
    child.metadata = nlohmann::json::object({{kParentIdKey, (*ids)[owners[i]]}});
    children.push_back(std::move(child));
  }
  auto added = vector_store_->add(std::move(children), std::move(*vectors), token);
  if (!added) return core::fail(std::move(added.error()));
  return ids;
}

}  // namespace corvane::retrieval
