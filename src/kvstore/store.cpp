/*
 * Keeps JSON documents in one ordered map and ranks embedded texts on top of any Store. The map's
 * order turns a prefix query into a range scan: start at the lower bound of the prefix, stop at
 * the first namespace outside it. Scans run under the shared lock and only note expired keys,
 * which are then erased under a separate exclusive hold. SemanticStore wraps text, value and
 * embedding in one document when it puts an item; its search embeds the query, scores the items
 * and copies out the best. Items of the in-process store are scored in place, those of another
 * Store from the list its search returns.
 */
#include "kvstore/store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/core.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "core/json_write.hpp"
#include "retrieval/similarity.hpp"
#include "template/pystr.hpp"

namespace corvane::kvstore {

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Whole seconds are taken off first, so the nanosecond count stays below one billion.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return uint64_t(secs.count()) * 1000 + uint64_t(nanos.count()) / 1000000;
}

// Compares whole components: ["a","b"] lies under ["a"], but ["ab"] does not. An empty prefix
// covers every namespace.
bool under_prefix(const Namespace& ns, const Namespace& prefix) {
  if (ns.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), ns.begin());
}

namespace {

// The boundary counts as expired: an item due at 500 is gone when `now` is 500. An item without an
// expiry time stays.
bool is_expired(const StoreItem& item, uint64_t now) { return item.expires_at_ms && *item.expires_at_ms <= now; }

std::optional<uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Catches both an empty segment and a lone "+".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d against the maximum before computing it, because unsigned overflow would
    // wrap silently and could turn a huge index into a small one that exists.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Two passes, and their order matters. "~01" has no "~1" in it, so the first pass leaves it alone
// and the second makes it "~1". Decoding "~0" first would produce "~1" and then wrongly "/". A
// tilde followed by anything else is kept.
std::string decode_segment(std::string_view seg) {
  std::string a;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '~' && i + 1 < seg.size() && seg[i + 1] == '1') {
      a.push_back('/');
      ++i;
    } else {
      a.push_back(seg[i]);
    }
  }
  std::string b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '~' && i + 1 < a.size() && a[i + 1] == '0') {
      b.push_back('~');
      ++i;
    } else {
      b.push_back(a[i]);
    }
  }
  return b;
}

}  // namespace

// The result points into `value`, so it is good only while that document lives and is not changed.
const nlohmann::json* json_pointer_lookup(const nlohmann::json& value, std::string_view pointer) {
  if (pointer.empty() || pointer == "/") return &value;
  if (pointer.front() == '/') pointer.remove_prefix(1);
  const nlohmann::json* at = &value;
  std::size_t start = 0;
  while (true) {
    // Each turn goes down one level: "a/1" on {"a":[5,6]} steps to the array, then to 6. A
    // trailing slash adds an empty segment, which is looked up as the key "" in an object and
    // matches nothing in an array.
    const std::size_t slash = pointer.find('/', start);
    const std::string seg = decode_segment(pointer.substr(start, slash == std::string_view::npos ? pointer.npos
                                                                                                  : slash - start));
    if (at->is_object()) {
      auto it = at->find(seg);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto idx = parse_index(seg);
      if (!idx || *idx >= at->size()) return nullptr;
      at = &(*at)[std::size_t(*idx)];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    start = slash + 1;
  }
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  const T ta = a.type(), tb = b.type();
  auto kind = [](T t) {
    if (t == T::number_unsigned || t == T::number_integer) return 1;  // integers
    if (t == T::number_float) return 2;
    return 0;
  };
  if (kind(ta) == 1 && kind(tb) == 1) {
    if (ta == tb) return a == b;
    // one unsigned, one signed: equal only when the signed one is non-negative and the same
    const auto& u = ta == T::number_unsigned ? a : b;
    const auto& s = ta == T::number_unsigned ? b : a;
    const int64_t sv = s.get<int64_t>();
    // The sign is tested before the cast; without that, -1 would turn into 18446744073709551615
    // and equal it.
    return sv >= 0 && uint64_t(sv) == u.get<uint64_t>();
  }
  if (ta != tb) return false;
  // Arrays and objects are walked by hand because the library's == converts between number kinds,
  // so it would call [1] and [1.0] equal.
  switch (ta) {
    case T::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    case T::object: {
      // Keys are unique within an object, so equal sizes plus every key of `a` found in `b` rules
      // out extra keys in `b`.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto jt = b.find(it.key());
        if (jt == b.end() || !json_equal(*it, *jt)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Null means the value has no usable shape, and the ranking leaves such an item out. An empty
// "_emb" array gives an empty vector instead, which does go on to be scored.
std::shared_ptr<const std::vector<float>> decode_embedding(const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  auto emb = value.find("_emb");
  if (emb == value.end() || !emb->is_array()) return nullptr;
  auto out = std::make_shared<std::vector<float>>();
  out->reserve(emb->size());
  for (const auto& x : *emb)
    if (x.is_number()) out->push_back(float(x.get<double>()));
  return out;
}

// -- InMemoryStore ------------------------------------------------------------------------------

core::Result<void> InMemoryStore::put(const Namespace& ns, const std::string& key, const nlohmann::json& value,
                                      std::optional<uint64_t> ttl_ms) {
  const uint64_t now = now_ms();
  // The copies and the decoding are done before the lock is taken, which keeps the exclusive hold
  // short.
  StoreItem item{ns, key, value, now, now, std::nullopt, decode_embedding(value)};
  // A ttl of 0 makes an item that already counts as expired; with no ttl it does not expire.
  if (ttl_ms) {
    // saturates instead of wrapping round to the past
    item.expires_at_ms = *ttl_ms > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max()
                                                                               : now + *ttl_ms;
  }
  std::unique_lock lock(lock_);
  auto [it, fresh] = map_.try_emplace(Key{ns, key});
  // try_emplace leaves an existing entry as it was, so its creation time can still be read here
  // before the new item replaces it.
  if (!fresh) item.created_at_ms = it->second.created_at_ms;
  it->second = std::move(item);
  return {};
}

core::Result<std::optional<StoreItem>> InMemoryStore::get(const Namespace& ns, const std::string& key) {
  const uint64_t now = now_ms();
  // Exclusive although this is a read, because an expired entry is erased on the spot.
  std::unique_lock lock(lock_);
  auto it = map_.find(Key{ns, key});
  if (it == map_.end()) return std::optional<StoreItem>{};
  if (is_expired(it->second, now)) {
    map_.erase(it);
    return std::optional<StoreItem>{};
  }
  return std::optional<StoreItem>{it->second};
}

std::optional<StoreItem> InMemoryStore::pop(const Namespace& ns, const std::string& key) {
  const uint64_t now = now_ms();
  std::unique_lock lock(lock_);
  auto it = map_.find(Key{ns, key});
  if (it == map_.end()) return std::nullopt;
  std::optional<StoreItem> out;
  // The value is moved out instead of copied, which is fine because the entry is erased next. An
  // expired entry is erased too, but reported as none.
  if (!is_expired(it->second, now)) out = std::move(it->second);
  map_.erase(it);
  return out;
}

core::Result<bool> InMemoryStore::remove(const Namespace& ns, const std::string& key) {
  std::unique_lock lock(lock_);
  return map_.erase(Key{ns, key}) > 0;
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(lock_);
  return map_.size();
}

core::Result<std::vector<StoreItem>> InMemoryStore::search(const Namespace& prefix, const SearchQuery& query) {
  // Read once, so the scan and the later removal judge expiry by the same moment.
  const uint64_t now = now_ms();
  std::optional<std::string> needle;
  if (query.query_text) needle = tmpl::py_lower(*query.query_text);
  std::vector<StoreItem> out;
  std::vector<Key> expired;
  {
    std::shared_lock lock(lock_);
    // Namespaces under a prefix are contiguous in map order, starting at the prefix itself.
    for (auto it = map_.lower_bound(Key{prefix, std::string()}); it != map_.end(); ++it) {
      const StoreItem& item = it->second;
      // Stops instead of skipping: the matching namespaces sit side by side, so nothing after this
      // one can match.
      if (!under_prefix(item.namespace_, prefix)) break;
      if (is_expired(item, now)) {
        // The shared lock does not allow erasing, so the key is copied and dealt with after the
        // scan.
        expired.push_back(it->first);
        continue;
      }
      bool ok = true;
      // All the pairs must hold, and a pointer that leads nowhere fails its pair.
      for (const auto& [pointer, expected] : query.matches) {
        const nlohmann::json* found = json_pointer_lookup(item.value, pointer);
        if (!found || !json_equal(*found, expected)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      // The text search runs over the whole dumped document, so it also hits field names: "tit"
      // finds {"title":1}. An empty query text filters nothing.
      if (needle && !needle->empty()) {
        std::string text;
        core::json_dump_to(text, item.value);
        if (tmpl::py_lower(text).find(*needle) == std::string::npos) continue;
      }
      out.push_back(item);
    }
  }
  if (!expired.empty()) {
    std::unique_lock lock(lock_);
    for (const auto& k : expired) {
      // Checked again: a put between the scan and here keeps its new item.
      auto it = map_.find(k);
      if (it != map_.end() && is_expired(it->second, now)) map_.erase(it);
    }
  }
  // Newest first. The sort is stable, so items updated in the same millisecond stay in map order.
  std::stable_sort(out.begin(), out.end(),
                   [](const StoreItem& a, const StoreItem& b) { return a.updated_at_ms > b.updated_at_ms; });
  const uint64_t offset = query.offset.value_or(0);
  // Must come before the erase, whose end iterator would otherwise lie past the vector. Paging
  // applies to the filtered, sorted list: of five items, offset 1 and limit 2 give the second and
  // third.
  if (offset >= out.size()) return std::vector<StoreItem>{};
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(offset));
  if (query.limit && *query.limit < out.size()) out.resize(std::size_t(*query.limit));
  return out;
}

void InMemoryStore::visit_live(const Namespace& prefix,
                               const std::function<void(std::span<const StoreItem* const>)>& visit) {
  const uint64_t now = now_ms();
  std::vector<Key> expired;
  {
    std::shared_lock lock(lock_);
    std::vector<const StoreItem*> live;
    for (auto it = map_.lower_bound(Key{prefix, std::string()}); it != map_.end(); ++it) {
      if (!under_prefix(it->second.namespace_, prefix)) break;
      if (is_expired(it->second, now)) {
        expired.push_back(it->first);
        continue;
      }
      live.push_back(&it->second);
    }
    std::stable_sort(live.begin(), live.end(),
                     [](const StoreItem* a, const StoreItem* b) { return a->updated_at_ms > b->updated_at_ms; });
    // The pointers lead into the map and hold only during this call, so `visit` must copy what it
    // wants to keep. It must not call this store's methods either, since they take the same lock
    // and std::shared_mutex is not recursive. It is called even when nothing is live.
    visit(live);
  }
  if (!expired.empty()) {
    std::unique_lock lock(lock_);
    for (const auto& k : expired) {
      auto it = map_.find(k);
      if (it != map_.end() && is_expired(it->second, now)) map_.erase(it);
    }
  }
}

core::Result<std::vector<Namespace>> InMemoryStore::list_namespaces(const Namespace& prefix,
                                                                    std::optional<uint64_t> limit) {
  std::vector<Namespace> out;
  std::shared_lock lock(lock_);
  for (auto it = map_.lower_bound(Key{prefix, std::string()}); it != map_.end(); ++it) {
    if (!under_prefix(it->first.first, prefix)) break;
    if (limit && out.size() >= *limit) break;
    // Items of one namespace are neighbours in the map, so comparing with the last name is enough
    // to drop duplicates. The limit therefore counts namespaces, not items.
    if (out.empty() || out.back() != it->first.first) out.push_back(it->first.first);
  }
  return out;
}

// -- SemanticStore ------------------------------------------------------------------------------

namespace {

std::string quoted_namespace(const Namespace& ns) {
  std::string out = "[";
  for (std::size_t i = 0; i < ns.size(); ++i) {
    if (i) out += ", ";
    out.push_back('"');
    // Read as unsigned, so that bytes from 0x80 up do not turn negative and fall under the control
    // character test; UTF-8 text passes through unchanged.
    for (unsigned char c : ns[i]) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(char(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out.push_back(char(c));
      }
    }
    out.push_back('"');
  }
  return out + "]";
}

// Sum of squares of v[0..n), accumulated in the order cosine_similarity accumulates it.
float sum_of_squares(std::span<const float> v, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum = sum + v[i] * v[i];
  return sum;
}

// An item's score, or none when it is not ranked: over the first min(len q, len v) positions,
// d = sqrt(|q|^2) * sqrt(|v|^2), the score is 0 when d is 0 and dot / d otherwise, and a
// non-finite score is not ranked. cosine_similarity divides the same dot by the same d whenever
// both sums are non-zero, so a finite non-zero result of it is the score; the rest (a zero
// vector, an infinite or NaN sum, a product d that underflows to 0) is settled from the sums.
std::optional<float> ranked_cosine(std::span<const float> q, std::span<const float> v) {
  const float s = retrieval::cosine_similarity(q, v);
  if (std::isfinite(s) && s != 0.0f) return s;
  const std::size_t n = std::min(q.size(), v.size());
  const float qq = sum_of_squares(q, n), vv = sum_of_squares(v, n);
  const float d = std::sqrt(qq) * std::sqrt(vv);
  if (d == 0.0f) return 0.0f;
  // d is NaN when one sum is 0 and the other infinite (0 * inf), or when either is NaN.
  if (qq == 0.0f || vv == 0.0f || !std::isfinite(s)) return std::nullopt;
  // Only a zero score with two non-zero sums gets this far, as for the orthogonal vectors (1, 0)
  // and (0, 1).
  return s;
}

}  // namespace

core::Result<void> SemanticStore::put(const Namespace& ns, const std::string& key, const std::string& text,
                                      const nlohmann::json& value, std::optional<uint64_t> ttl_ms,
                                      const rt::CancelToken& token) const {
  // Embedding comes first, so a failure or a cancelled call returns before the store is touched.
  auto v = embedder_->embed_query(text, token);
  if (!v) return core::fail(std::move(v.error()));
  nlohmann::json emb = nlohmann::json::array();
  for (float x : *v) {
    if (std::isfinite(x)) {
      // Widening a float to double is exact, so decode_embedding gets the same float back.
      emb.push_back(double(x));
    } else {
      // JSON has no number for NaN or infinity, so null is written instead.
      emb.push_back(nullptr);
    }
  }
  // get and search rely on these three field names. The caller's value sits one level down, so its
  // own keys cannot clash with "_emb" or "_text".
  nlohmann::json item = nlohmann::json::object();
  item["_emb"] = std::move(emb);
  item["_text"] = text;
  item["value"] = value;
  return store_->put(ns, key, item, ttl_ms);
}

core::Result<std::optional<std::pair<std::string, nlohmann::json>>> SemanticStore::get(const Namespace& ns,
                                                                                        const std::string& key) const {
  auto item = store_->get(ns, key);
  if (!item) return core::fail(std::move(item.error()));
  using Out = std::optional<std::pair<std::string, nlohmann::json>>;
  // A missing item is a success holding none; a failed result is kept for store errors and
  // documents of the wrong shape.
  if (!*item) return Out{};
  const nlohmann::json& v = (*item)->value;
  auto text = v.is_object() ? v.find("_text") : v.end();
  // The order of the tests matters: `text` is dereferenced only once it is known to have been
  // found.
  if (!v.is_object() || text == v.end() || !text->is_string())
    return core::fail(core::Error::other(
        fmt::format("SemanticStore: item at {}/{} not in semantic shape", quoted_namespace(ns), key)));
  auto value = v.find("value");
  return Out{std::pair{text->get<std::string>(), value == v.end() ? nlohmann::json() : *value}};
}

core::Result<std::vector<SemanticHit>> SemanticStore::search(const Namespace& prefix, std::string_view query,
                                                             uint64_t k, const rt::CancelToken& token) const {
  // Asking for no hits returns early and saves the embedding call.
  if (k == 0) return std::vector<SemanticHit>{};
  auto q = embedder_->embed_query(query, token);
  if (!q) return core::fail(std::move(q.error()));
  std::vector<SemanticHit> out;
  // Used by both paths below. It keeps none of the pointers: hits are copied into `out`, so they
  // outlive the lock or the list the items came from.
  auto rank = [&](std::span<const StoreItem* const> items) {
    const std::size_t n = items.size();
    std::vector<float> scores(n);
    // Bytes instead of vector<bool>, whose packed bits would make parallel writes to neighbouring
    // items a data race. An item that score_one leaves early stays at 0 and is dropped.
    std::vector<char> keep(n, 0);
    auto score_one = [&](std::size_t i) {
      // Items of the in-process store carry theirs, decoded when put; others are decoded here.
      const std::vector<float>* emb = items[i]->embedding.get();
      std::shared_ptr<const std::vector<float>> decoded;
      if (!emb) {
        decoded = decode_embedding(items[i]->value);
        if (!decoded) return;
        emb = decoded.get();
      }
      const auto s = ranked_cosine(*q, *emb);
      if (!s) return;
      scores[i] = *s;
      keep[i] = 1;
    };
    // Safe to run in parallel because each call writes only its own index of `scores` and `keep`.
    tbb::parallel_for(std::size_t(0), n, score_one);
    std::vector<uint32_t> order;
    order.reserve(n);
    // Only finite scores are kept, which the comparison below needs: a NaN would break the strict
    // ordering that sorting requires.
    for (std::size_t i = 0; i < n; ++i)
      if (keep[i]) order.push_back(uint32_t(i));
    // Stable by construction: equal scores fall back to the store's order (index).
    auto better = [&](uint32_t a, uint32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
    const std::size_t take = std::min<std::size_t>(k, order.size());
    // Sorts just the front when under a quarter of the items is wanted. With 1000 ranked items, k
    // = 10 takes the partial sort and k = 300 the full parallel one. `better` never ties two
    // indices, so both give the same leading hits.
    if (take * 4 < order.size()) {
      std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(take), order.end(), better);
    } else {
      tbb::parallel_sort(order.begin(), order.end(), better);
    }
    out.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      const StoreItem& item = *items[order[i]];
      const nlohmann::json& v = item.value;
      // An item put straight into the underlying store may lack these fields; it is still a hit,
      // with empty text or a null value, where get would fail on the missing text.
      auto text = v.find("_text");
      auto value = v.find("value");
      out.push_back(SemanticHit{item.namespace_, item.key,
                                text != v.end() && text->is_string() ? text->get<std::string>() : std::string(),
                                value == v.end() ? nlohmann::json() : *value, scores[order[i]], item.created_at_ms,
                                item.updated_at_ms});
    }
  };
  if (auto* memory = dynamic_cast<InMemoryStore*>(store_.get())) {
    // The in-process store is ranked in place, under its shared lock, without copying the items.
    memory->visit_live(prefix, rank);
    return out;
  }
  // Other stores are asked for everything under the prefix, with the limit set outright so that it
  // is not left to the store.
  SearchQuery all;
  all.limit = std::numeric_limits<uint64_t>::max();
  auto items = store_->search(prefix, all);
  if (!items) return core::fail(std::move(items.error()));
  // The pointers lead into `items`, which must not be resized or destroyed before rank returns.
  std::vector<const StoreItem*> pointers;
  pointers.reserve(items->size());
  for (const auto& item : *items) pointers.push_back(&item);
  rank(pointers);
  return out;
}

}  // namespace corvane::kvstore
