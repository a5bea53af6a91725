/*
 * Exercises the HNSW store through its public calls and watches index rebuilds through the trace
 * events they emit. Adds and deletes only mark the index stale; the next search rebuilds it, so
 * several changes cost one rebuild. Other tests fix the lower bounds of the candidate list sizes,
 * the scoring rule for vectors of unequal length, and how often a stored vector finds itself.
 * Returned scores are compared with exact_score, so they must not be the index's own
 * approximations.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "vectorstores/hnsw/hnsw_store.hpp"

namespace corvane::vectorstores {
namespace {

namespace trace = core::trace;

// Records the document count of each rebuild in order. It also asserts the shape of every event it
// receives, so any other event reaching it during the test is a failure.
struct Rebuilds : trace::Subscriber {
  // Rebuild events are sent at Debug level, so a less detailed maximum would leave the list empty.
  trace::Level max_level() const noexcept override { return trace::Level::Debug; }
  void event(const trace::Event& e) override {
    ASSERT_EQ(e.target, "corvane_stores_hnsw");
    ASSERT_EQ(e.level, trace::Level::Debug);
    ASSERT_EQ(e.message, "hnsw index rebuilt");
    ASSERT_EQ(e.fields.size(), 1u);
    ASSERT_EQ(e.fields[0].name, "n");
    n.push_back(std::get<std::uint64_t>(e.fields[0].value));
  }
  std::vector<std::uint64_t> n;
};

core::Document doc(std::string content, std::optional<std::string> id = std::nullopt) {
  core::Document d;
  d.id = std::move(id);
  d.content = std::move(content);
  return d;
}

TEST(HnswVectorStore, RebuiltOncePerBatchOfChanges) {
  auto rec = std::make_shared<Rebuilds>();
  trace::ScopedSubscriber scope(rec);
  HnswVectorStore store;
  const core::Vector q{1, 0};
  auto search = [&] {
    // The limit of 4 is above the three documents ever held, so the number of hits equals the
    // number stored.
    auto r = store.similarity_search(q, 4, nullptr, {});
    EXPECT_TRUE(r);
    return r ? r->size() : 0;
  };
  EXPECT_EQ(search(), 0u);  // a new store: no index, nothing to rebuild
  EXPECT_TRUE(rec->n.empty());
  ASSERT_TRUE(store.add({doc("a"), doc("b")}, {{1, 0}, {0, 1}}, {}));
  ASSERT_TRUE(store.add({doc("c")}, {{1, 1}}, {}));
  EXPECT_EQ(search(), 3u);
  EXPECT_EQ(search(), 3u);  // current index: no rebuild
  EXPECT_EQ(rec->n, (std::vector<std::uint64_t>{3}));
  ASSERT_TRUE(store.add({}, {}, {}));  // an empty add still marks the index stale
  EXPECT_EQ(search(), 3u);
  // h0 is the id the store made for the first document, which was added without one. An unknown id
  // such as nope does not make the delete fail.
  ASSERT_TRUE(store.delete_ids(std::vector<std::string>{"h0", "nope"}, {}));
  EXPECT_EQ(search(), 2u);
  // One entry per stale search: 3 after the two adds, 3 after the empty add, 2 after h0 was
  // deleted.
  EXPECT_EQ(rec->n, (std::vector<std::uint64_t>{3, 3, 2}));
  ASSERT_TRUE(store.delete_ids(std::vector<std::string>{"h1", "h2"}, {}));
  EXPECT_EQ(search(), 0u);  // empty and stale: the index is dropped, not rebuilt
  EXPECT_EQ(rec->n.size(), 3u);
}

TEST(HnswVectorStore, CandidateListSizesAreClamped) {
  struct Case {
    std::size_t ef_search, ef_construction, want_search, want_construction;
  };
  // The floors are 1 and 16: 0 becomes 1 and 15 becomes 16, while values at or above the floor
  // pass unchanged.
  const Case cases[] = {{0, 3, 1, 16}, {1, 15, 1, 16}, {2, 16, 2, 16}, {64, 200, 64, 200}};
  for (const auto& c : cases) {
    HnswVectorStore store;
    EXPECT_EQ(store.ef_search(), 64u);
    EXPECT_EQ(store.ef_construction(), 200u);
    store.set_ef_search(c.ef_search);
    store.set_ef_construction(c.ef_construction);
    EXPECT_EQ(store.ef_search(), c.want_search);
    EXPECT_EQ(store.ef_construction(), c.want_construction);
  }
  // ef_search 1 caps every search at one document.
  HnswVectorStore one;
  one.set_ef_search(0);
  ASSERT_TRUE(one.add({doc("a"), doc("b"), doc("c")}, {{1, 0}, {0, 1}, {1, 1}}, {}));
  EXPECT_EQ(one.similarity_search(core::Vector{1, 0}, 3, nullptr, {})->size(), 1u);
}

// The index steers; the returned scores are the exact prefix-cosine rule, and on clustered data
// the nearest neighbours are found.
TEST(HnswVectorStore, ScoresAreExactAndRecallIsHigh) {
  // A fixed seed keeps the data, and so the recall, repeatable from run to run.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const std::size_t n = 2000, dim = 32;
  std::vector<core::Vector> vecs(n, core::Vector(dim));
  for (auto& v : vecs)
    for (auto& x : v) x = normal(rng);
  HnswVectorStore store;
  std::vector<core::Document> docs;
  for (std::size_t i = 0; i < n; ++i) docs.push_back(doc(std::to_string(i)));
  ASSERT_TRUE(store.add(std::move(docs), vecs, {}));
  std::size_t hit = 0;
  for (std::size_t qi = 0; qi < 50; ++qi) {
    // The query is itself a stored vector, so its best match is known without a full scan:
    // document qi * 7, with a score of about 1.
    const core::Vector& q = vecs[qi * 7];
    auto r = store.similarity_search(q, 5, nullptr, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 5u);
    for (const auto& d : *r) {
      // The content is the document's index as text, which leads back to its vector. Equality is
      // exact on purpose.
      EXPECT_EQ(*d.score, HnswVectorStore::exact_score(q, vecs[std::stoul(d.content)]));
    }
    hit += (*r)[0].content == std::to_string(qi * 7);
    EXPECT_FLOAT_EQ(*(*r)[0].score, 1.0f);
  }
  // Graph search is approximate, so one miss in 50 is tolerated.
  EXPECT_GE(hit, 49u);
}

// Only the shared leading part counts, in the norms too. For {3, 4, 100} and {3, 4} that is 25 /
// (5 x 5) = 1; with the full norm of the first the score would be near 0.05.
TEST(HnswVectorStore, ExactScoreRule) {
  struct Case {
    core::Vector a, b;
    float want;
  };
  const Case cases[] = {
      {{1, 0}, {1, 0}, 1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},    // zero vector: distance 1
      {{}, {1, 1}, 0.0f},        // empty prefix
      {{3, 4, 100}, {3, 4}, 1.0f},  // prefix norms on both sides
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(HnswVectorStore::exact_score(c.a, c.b), c.want);
}

}  // namespace
}  // namespace corvane::vectorstores
