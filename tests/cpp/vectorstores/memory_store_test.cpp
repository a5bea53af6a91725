/*
 * Checks the in-memory store against a plain reference: scores must match the sequential float
 * loop to the last bit, in descending order, even after deletes have moved slots. The expected
 * vectors are kept in a map by id, apart from the store, so a slot mixed up by a delete shows as a
 * wrong score. Smaller tests cover the choice of the top k with and without a metadata filter, and
 * the numbering of generated ids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "vectorstores/memory/memory_store.hpp"

namespace corvane::vectorstores {
namespace {

core::Document doc(std::string content, std::optional<std::string> id = std::nullopt) {
  core::Document d;
  d.id = std::move(id);
  d.content = std::move(content);
  return d;
}

// Reports a failed add with its error text and returns an empty list, so the test can go on to its
// own checks. error() is read only when the add failed.
std::vector<std::string> add(retrieval::VectorStore& s, std::vector<core::Document> docs,
                             std::vector<core::Vector> embs) {
  auto r = s.add(std::move(docs), std::move(embs), {});
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : std::vector<std::string>{};
}

// Comparing the representation is stricter than comparing floats: 0.0 and -0.0 differ here though
// they are equal as floats.
std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Every score equals, bit for bit, the plain sequential f32 loop, whatever the mix of lengths
// (shorter, equal, longer than the query), zero vectors, and block layout after deletes.
TEST(MemoryVectorStore, ScoresAreTheSequentialF32Sums) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  struct Case {
    std::size_t n, dim, query_dim;
    bool mixed;
  };
  // The rows mix one document with thousands, and queries shorter than, equal to and longer than
  // the stored vectors, down to an empty query of length 0.
  const Case cases[] = {{1, 3, 3, false},      {7, 5, 5, false},    {9, 384, 384, false}, {1000, 64, 64, false},
                        {333, 16, 24, false},  {333, 24, 16, false}, {250, 20, 20, true}, {40, 8, 0, false},
                        {3000, 12, 12, false}, {2100, 6, 6, true}};
  for (const auto& c : cases) {
    MemoryVectorStore store;
    std::map<std::string, core::Vector> stored;
    std::vector<core::Document> docs;
    std::vector<core::Vector> embs;
    for (std::size_t i = 0; i < c.n; ++i) {
      // Mixed lengths run from 0 to twice dim: for dim 20, from 0 to 40, on both sides of the
      // query's 20.
      std::size_t len = c.mixed ? std::size_t(rng() % (2 * c.dim + 1)) : c.dim;
      core::Vector v(len);
      for (auto& x : v) x = normal(rng);
      // Documents 3, 20, 37 and so on become zero vectors, whose norm cannot be divided by.
      if (i % 17 == 3) std::fill(v.begin(), v.end(), 0.0f);
      docs.push_back(doc("d", "id" + std::to_string(i)));
      embs.push_back(v);
      stored["id" + std::to_string(i)] = v;
    }
    add(store, std::move(docs), std::move(embs));
    // Delete every fifth: slots move by swap.
    std::vector<std::string> gone;
    // This includes id0, so the case with n = 1 ends up searching an emptied store.
    for (std::size_t i = 0; i < c.n; i += 5) gone.push_back("id" + std::to_string(i));
    ASSERT_TRUE(store.delete_ids(gone, {}));
    for (const auto& id : gone) stored.erase(id);

    core::Vector q(c.query_dim);
    for (auto& x : q) x = normal(rng);
    const float qn = LaneArena::norm(q);
    // Asking for more than are stored returns every remaining document, so each score gets
    // checked.
    auto hits = store.similarity_search(q, c.n + 10, nullptr, {});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), stored.size());
    // Starting at infinity lets the first hit pass; from then on scores may not rise.
    float prev = INFINITY;
    for (const auto& h : *hits) {
      const float want = LaneArena::score_reference(q, qn, stored.at(*h.id));
      ASSERT_EQ(bits(*h.score), bits(want)) << "n=" << c.n << " id=" << *h.id;
      EXPECT_LE(*h.score, prev);
      prev = *h.score;
    }
  }
}

TEST(MemoryVectorStore, TopKAndFilter) {
  MemoryVectorStore store;
  std::vector<core::Document> docs;
  std::vector<core::Vector> embs;
  for (int i = 0; i < 100; ++i) {
    core::Document d = doc("c" + std::to_string(i));
    d.metadata = nlohmann::json{{"even", i % 2 == 0 ? "yes" : "no"}};
    docs.push_back(std::move(d));
    // Against the query (0, 1) the cosine of (1, x) is x / sqrt(1 + x * x), which grows with x. A
    // higher i therefore ranks higher, with c99 first.
    embs.push_back({1.0f, float(i) / 100.0f});
  }
  add(store, std::move(docs), std::move(embs));
  const core::Vector q{0.0f, 1.0f};
  auto top = store.similarity_search(q, 3, nullptr, {});
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].content, "c99");
  EXPECT_EQ((*top)[2].content, "c97");
  const nlohmann::json even{{"even", "yes"}};
  // The filter must act before the cut to k. The best two overall are c99 and c98, so filtering
  // afterwards would leave only c98 and not the two expected.
  auto filtered = store.similarity_search(q, 2, &even, {});
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ((*filtered)[0].content, "c98");
  EXPECT_EQ((*filtered)[1].content, "c96");
  const nlohmann::json none{{"even", "maybe"}};
  EXPECT_TRUE(store.similarity_search(q, 2, &none, {})->empty());
  EXPECT_TRUE(store.similarity_search(q, 0, nullptr, {})->empty());
}

TEST(MemoryVectorStore, GeneratedIdsNeverReuseALiveId) {
  MemoryVectorStore store;
  EXPECT_EQ(add(store, {doc("a"), doc("b"), doc("c")}, {{1}, {1}, {1}}), (std::vector<std::string>{"m0", "m1", "m2"}));
  ASSERT_TRUE(store.delete_ids(std::vector<std::string>{"m0"}, {}));
  // The count is 2 again, but "m2" is taken: the next number is past the highest made.
  EXPECT_EQ(add(store, {doc("d")}, {{1}}), (std::vector<std::string>{"m3"}));
  EXPECT_EQ(store.len({}), 3u);
  // A caller's own id in the way is skipped, not replaced.
  EXPECT_EQ(add(store, {doc("e", "m4"), doc("f")}, {{1}, {1}}), (std::vector<std::string>{"m4", "m5"}));
  // The five are m1 to m5. The caller's m4 came in the same batch as the document without an id,
  // so numbering has to look at the batch too.
  EXPECT_EQ(store.len({}), 5u);
}

}  // namespace
}  // namespace corvane::vectorstores
