#include "vectorstores/hnsw/hnsw_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/core.h>
#include <hnswlib/hnswlib.h>  // defines functions: include it in this one file only
#ifdef USE_SSE  // hnswlib's SSE prefetches read one slot past a full link list
#error "hnsw_store.cpp is to be compiled with NO_MANUAL_VECTORIZATION (src/vectorstores/CMakeLists.txt)"
#endif
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "retrieval/metadata_filter.hpp"
#include "vectorstores/hnsw/prefix_cosine_space.hpp"
#include "vectorstores/parallel.hpp"

namespace corvane::vectorstores {

using core::Error;

namespace {

constexpr std::string_view kTarget = "corvane_stores_hnsw";

// The index's space: prefix cosine distance over records kept inline or behind pointers.
class PrefixCosineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  enum class Layout { Inline, Pointer };
  // `width`: the longest embedding (inline records are padded to it).
  PrefixCosineSpace(Layout layout, std::size_t width)
      : layout_(layout),
        data_size_(layout == Layout::Inline ? record_floats(width) * sizeof(float) : sizeof(const PointHeader*)) {}

  Layout layout() const noexcept { return layout_; }
  std::size_t get_data_size() override { return data_size_; }
  hnswlib::DISTFUNC<float> get_dist_func() override {
    return layout_ == Layout::Inline ? inline_distance() : pointer_distance();
  }
  void* get_dist_func_param() override { return nullptr; }

 private:
  Layout layout_;
  std::size_t data_size_;
};

using Candidates = std::priority_queue<std::pair<float, hnswlib::tableint>,
                                       std::vector<std::pair<float, hnswlib::tableint>>,
                                       hnswlib::HierarchicalNSW<float>::CompareByFirst>;

// The `ef` best candidates on the bottom layer from `entry`, farthest on top: the library's own
// candidate-list search, with its prefetches of the next neighbour kept inside the link list (the
// library's are compiled out, see above, because they read one slot past a full list).
Candidates bottom_layer_search(const hnswlib::HierarchicalNSW<float>& index, hnswlib::tableint entry,
                               const void* query, std::size_t ef) {
  const auto distance = [&](hnswlib::tableint id) {
    return index.fstdistfunc_(query, index.getDataByInternalId(id), index.dist_func_param_);
  };
  hnswlib::VisitedList* visited = index.visited_list_pool_->getFreeVisitedList();
  hnswlib::vl_type* seen = visited->mass;
  const hnswlib::vl_type tag = visited->curV;
  Candidates best;  // farthest on top
  Candidates next;  // negated distances: nearest on top
  float bound = distance(entry);
  best.emplace(bound, entry);
  next.emplace(-bound, entry);
  seen[entry] = tag;
  while (!next.empty()) {
    const auto [negated, node] = next.top();
    if (-negated > bound) break;
    next.pop();
    hnswlib::linklistsizeint* links = index.get_linklist0(node);
    const std::size_t size = index.getListCount(links);
    const auto* neighbours = reinterpret_cast<const hnswlib::tableint*>(links + 1);
    if (size) {
      __builtin_prefetch(seen + neighbours[0]);
      __builtin_prefetch(index.getDataByInternalId(neighbours[0]));
    }
    for (std::size_t j = 0; j < size; ++j) {
      if (j + 1 < size) {
        __builtin_prefetch(seen + neighbours[j + 1]);
        __builtin_prefetch(index.getDataByInternalId(neighbours[j + 1]));
      }
      const hnswlib::tableint candidate = neighbours[j];
      if (seen[candidate] == tag) continue;
      seen[candidate] = tag;
      const float d = distance(candidate);
      if (best.size() < ef || bound > d) {
        next.emplace(-d, candidate);
        __builtin_prefetch(index.get_linklist0(next.top().second));
        best.emplace(d, candidate);
        if (best.size() > ef) best.pop();
        bound = best.top().first;
      }
    }
  }
  index.visited_list_pool_->releaseVisitedList(visited);
  return best;
}

// The nearest `k` points to `query` among the index's `ef` best candidates, nearest last. This is
// the library's own k-nearest search (greedy descent through the upper layers, then the candidate
// list on the bottom layer) without its shared search counters, which every search would otherwise
// bump on one contended cache line.
Candidates nearest_points(const hnswlib::HierarchicalNSW<float>& index, const void* query, std::size_t k) {
  hnswlib::tableint current = index.enterpoint_node_;
  float current_distance = index.fstdistfunc_(query, index.getDataByInternalId(current), index.dist_func_param_);
  for (int level = index.maxlevel_; level > 0; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      hnswlib::linklistsizeint* links = index.get_linklist(current, level);
      const int size = index.getListCount(links);
      const auto* neighbours = reinterpret_cast<const hnswlib::tableint*>(links + 1);
      for (int i = 0; i < size; ++i) {
        const float d = index.fstdistfunc_(query, index.getDataByInternalId(neighbours[i]), index.dist_func_param_);
        if (d < current_distance) {
          current_distance = d;
          current = neighbours[i];
          moved = true;
        }
      }
    }
  }
  auto top = bottom_layer_search(index, current, query, std::max(index.ef_, k));
  while (top.size() > k) top.pop();
  return top;
}

}  // namespace

// An index with the entries it was built from: point i carries the value i, the position of its
// entry. Never changed once built.
struct HnswVectorStore::Generation {
  std::vector<std::shared_ptr<const Entry>> entries;
  std::size_t ef_search = kDefaultEfSearch;
  std::vector<float> records;  // Pointer layout: every point's record
  std::unique_ptr<PrefixCosineSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;

  Generation() = default;
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  ~Generation() { index.reset(); }  // before the space it points into

  static std::shared_ptr<const Generation> build(std::vector<std::shared_ptr<const Entry>> entries,
                                                 std::size_t ef_search, std::size_t ef_construction);
};

std::shared_ptr<const HnswVectorStore::Generation> HnswVectorStore::Generation::build(
    std::vector<std::shared_ptr<const Entry>> entries, std::size_t ef_search, std::size_t ef_construction) {
  auto g = std::make_shared<Generation>();
  g->entries = std::move(entries);
  g->ef_search = ef_search;
  const std::size_t n = g->entries.size();
  std::size_t width = 0, total = 0;
  for (const auto& e : g->entries) {
    width = std::max(width, e->embedding.size());
    total += e->embedding.size();
  }
  // Padding every point to the longest is the fast layout; it is kept unless it would at least
  // double the memory of the vectors themselves.
  const bool inline_layout = width * n <= 2 * total + 16 * n;
  g->space = std::make_unique<PrefixCosineSpace>(
      inline_layout ? PrefixCosineSpace::Layout::Inline : PrefixCosineSpace::Layout::Pointer, width);
  std::vector<std::size_t> offsets;
  if (!inline_layout) {
    offsets.resize(n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      offsets[i] = at;
      at += record_floats(g->entries[i]->embedding.size());
    }
    g->records.resize(at);
    parallel_ranges(0, n, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) write_point(g->entries[i]->embedding, g->records.data() + offsets[i]);
    });
  }
  g->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(g->space.get(), n, kM, ef_construction);
  g->index->setEf(ef_search);

  auto add_point = [&](std::size_t i, std::vector<float>& scratch) {
    if (inline_layout) {
      scratch.assign(record_floats(width), 0.0f);
      write_point(g->entries[i]->embedding, scratch.data());
      g->index->addPoint(scratch.data(), hnswlib::labeltype(i));
    } else {
      const float* rec = g->records.data() + offsets[i];
      g->index->addPoint(&rec, hnswlib::labeltype(i));
    }
  };
  std::vector<float> scratch;
  add_point(0, scratch);
  parallel_ranges(1, n, 8, [&](std::size_t begin, std::size_t end) {
    std::vector<float> local;
    for (std::size_t i = begin; i < end; ++i) add_point(i, local);
  });
  return g;
}

HnswVectorStore::HnswVectorStore() = default;
HnswVectorStore::~HnswVectorStore() = default;

void HnswVectorStore::set_ef_search(std::size_t n) {
  std::unique_lock lock(mutex_);
  ef_search_ = std::max<std::size_t>(n, 1);
}

void HnswVectorStore::set_ef_construction(std::size_t n) {
  std::unique_lock lock(mutex_);
  ef_construction_ = std::max<std::size_t>(n, 16);
}

std::size_t HnswVectorStore::ef_search() const {
  std::shared_lock lock(mutex_);
  return ef_search_;
}

std::size_t HnswVectorStore::ef_construction() const {
  std::shared_lock lock(mutex_);
  return ef_construction_;
}

float HnswVectorStore::exact_score(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float distance = 1.0f;
  if (n != 0) {
    float dot = 0.0f, sa = 0.0f, sb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      dot = dot + a[i] * b[i];
      sa = sa + a[i] * a[i];
      sb = sb + b[i] * b[i];
    }
    distance = 1.0f - dot / std::max(std::sqrt(sa) * std::sqrt(sb), 1e-12f);
  }
  return 1.0f - distance;
}

core::Result<std::vector<std::string>> HnswVectorStore::add(std::vector<core::Document> documents,
                                                           std::vector<core::Vector> embeddings,
                                                           const rt::CancelToken&) {
  if (documents.size() != embeddings.size()) {
    return core::fail(
        Error::invalid_input(fmt::format("len mismatch: docs={} embs={}", documents.size(), embeddings.size())));
  }
  // Entries are made before the lock is taken; the locked part only links them in.
  std::vector<std::shared_ptr<Entry>> made;
  made.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    made.push_back(std::make_shared<Entry>(Entry{std::move(documents[i]), std::move(embeddings[i])}));
  }
  std::vector<std::string> ids;
  ids.reserve(made.size());
  std::unique_lock lock(mutex_);
  // Plain appends: reserving the exact new size on every call would move every entry each time.
  generated_.begin(entries_.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    core::Document& doc = made[i]->document;
    if (!doc.id) doc.id = generated_.make(i, [&](const std::string& c) { return id_counts_.contains(c); });
    ++id_counts_[*doc.id];
    ids.push_back(*doc.id);
    entries_.push_back(std::move(made[i]));
  }
  index_stale_ = true;
  return ids;
}

core::Result<void> HnswVectorStore::delete_ids(std::span<const std::string> ids, const rt::CancelToken&) {
  const core::KeyedSet<std::string_view> gone(ids.begin(), ids.end());
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<const Entry>& e) { return gone.contains(*e->document.id); });
  for (std::string_view id : gone) {
    if (auto it = id_counts_.find(id); it != id_counts_.end()) id_counts_.erase(it);
  }
  index_stale_ = true;
  return {};
}

std::size_t HnswVectorStore::len(const rt::CancelToken&) {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

core::Result<std::vector<core::Document>> HnswVectorStore::similarity_search(std::span<const float> query,
                                                                            std::size_t k,
                                                                            const retrieval::MetadataFilter* filter,
                                                                            const rt::CancelToken&) {
  std::shared_ptr<const Generation> gen;
  {
    // A current index needs only the shared lock; a stale one is rebuilt under the exclusive lock,
    // which every other operation then waits for.
    std::shared_lock shared(mutex_);
    if (!index_stale_) gen = generation_;
  }
  if (!gen) {
    std::unique_lock lock(mutex_);
    if (index_stale_) {
      if (entries_.empty()) {
        generation_.reset();
      } else {
        try {
          generation_ = Generation::build(entries_, ef_search_, ef_construction_);
        } catch (const std::exception& e) {
          return core::fail(Error::other(fmt::format("hnsw index build: {}", e.what())));
        }
        if (core::trace::enabled(core::trace::Level::Debug, kTarget)) {
          core::trace::event(core::trace::Level::Debug, kTarget, "hnsw index rebuilt", {{"n", entries_.size()}});
        }
      }
      index_stale_ = false;
    }
    gen = generation_;
  }
  std::vector<core::Document> out;
  if (!gen || k == 0) return out;

  const bool filtering = filter && filter->is_object() && !filter->empty();
  std::size_t budget = k;
  if (filter) {
    const std::size_t four_k = k > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max()
                                                                                 : 4 * k;
    budget = std::max<std::size_t>(four_k, 16);
  }
  // The index yields at most ef_search candidates: asking for fewer keeps its candidate list at
  // ef_search and returns the nearest of them.
  const std::size_t fetch = std::min(budget, gen->ef_search);

  std::vector<float> q(record_floats(query.size()));
  write_point(query, q.data());
  const void* point = q.data();
  const float* record = q.data();
  if (gen->space->layout() == PrefixCosineSpace::Layout::Pointer) point = &record;
  auto found = nearest_points(*gen->index, point, fetch);
  // The queue pops the farthest first.
  std::vector<hnswlib::labeltype> nearest(found.size());
  for (std::size_t i = found.size(); i-- > 0; found.pop()) nearest[i] = gen->index->getExternalLabel(found.top().second);

  for (hnswlib::labeltype value : nearest) {
    const Entry& e = *gen->entries[value];
    if (filtering && !retrieval::metadata_matches(*e.document.metadata, *filter)) continue;
    core::Document d = e.document;
    d.score = exact_score(query, e.embedding);
    out.push_back(std::move(d));
    if (out.size() == k) break;
  }
  return out;
}

}  // namespace corvane::vectorstores
