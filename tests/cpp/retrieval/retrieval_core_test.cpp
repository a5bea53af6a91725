// The native retrieval core: word tokens, BM25 scoring, rank fusion, the time-weighted clock
// cases (with an injected clock), the diversity tools and the evaluation metrics.
#include <cmath>
#include <limits>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "retrieval/bm25.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/retrievers.hpp"
#include "retrieval/rrf.hpp"
#include "retrieval/similarity.hpp"
#include "retrieval/time_weighted.hpp"
#include "retrieval/word_tokens.hpp"
#include "text/break_test_file.hpp"

namespace corvane::retrieval {
namespace {

// The id is left empty unless given; several tests below depend on what the code does for a
// document without one.
core::Document doc(std::string content, std::optional<std::string> id = std::nullopt) {
  core::Document d;
  d.id = std::move(id);
  d.content = std::move(content);
  d.metadata = nlohmann::json::object();
  return d;
}

TEST(WordTokens, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // Tokens are lower-cased, and a piece with no letter or digit is dropped: "___" vanishes while
  // "__init__" stays whole. Dots, commas and colons hold a token together only between its
  // characters, so "e.g." loses its last dot.
  const Case cases[] = {
      {"can't", {"can't"}},
      {"3.14 and 1,000", {"3.14", "and", "1,000"}},
      {"foo_bar __init__ abc123", {"foo_bar", "__init__", "abc123"}},
      {"hello-world a/b", {"hello", "world", "a", "b"}},
      {"e.g. a:b", {"e.g", "a:b"}},
      {"中文", {"中", "文"}},
      {"?! ___", {}},
      {"HELLO, World", {"hello", "world"}},
      {"ΟΔΟΣ", {"οδος"}},  // final sigma
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_tokens(c.text), c.tokens) << c.text;
}

// Rules read off the Unicode test data where the machine has it.
TEST(WordTokens, UnicodeBreakTestData) {
  const auto file = test_data::read_break_test("WordBreakTest.txt");
  // The data file is optional, so a machine without it reports a skip, not a pass.
  if (!file) GTEST_SKIP() << "WordBreakTest.txt not installed";
  for (const auto& c : file->cases) {
    std::vector<std::string> got;
    // Compares the raw segments, where blanks and punctuation are still present; the table above
    // covers the filtered tokens.
    for (auto seg : word_segments(c.text)) got.emplace_back(seg);
    EXPECT_EQ(got, c.segments) << c.line;
  }
  // Guards against a reader that finds few or no cases, which would let the loop pass without
  // checking anything.
  EXPECT_GT(file->cases.size(), 1000u);
}

TEST(Bm25, ScoresIdsAndOrder) {
  Bm25Index index;
  ASSERT_TRUE(index.add({doc("the cat sat"), doc("a dog"), doc("cat cat cat", "own")}));
  EXPECT_EQ(index.len(), 3u);
  auto one = index.search("cat", 10);
  auto two = index.search("cat cat", 10);
  ASSERT_TRUE(one && two);
  ASSERT_EQ(one->size(), 2u);
  // Both hits have three tokens, so only the term count differs, three against one. The document's
  // own id is kept, while one without an id is named after its position.
  EXPECT_EQ(*(*one)[0].id, "own");
  EXPECT_EQ(*(*one)[1].id, "bm25_0");
  // A word repeated in the query counts each time, so the score doubles and the order stays.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(*(*two)[i].score, 2.0f * *(*one)[i].score);
  // Hand computation for the first document: N 3, df 2, avgdl 8/3, len 3.
  const float idf = std::log((3.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f);
  // In numbers: 3 / (8/3) is 1.125, so the norm is (0.84375 + 0.25) * 1.5 = 1.640625. With an idf
  // of ln 1.6, about 0.47, the score is about 0.445.
  const float norm = (3.0f * 0.75f / (8.0f / 3.0f) + 0.25f) * 1.5f;
  EXPECT_FLOAT_EQ(*(*one)[1].score, 1.0f * 2.5f * idf / (norm + 1.0f));
  // The position runs on over separate add calls, so this fourth document becomes "bm25_3" and
  // cannot clash with an earlier generated id.
  ASSERT_TRUE(index.add({doc("bird")}));
  auto bird = index.search("BIRD", 1);
  EXPECT_EQ(*(*bird)[0].id, "bm25_3");
  // A limit of 0, a query without tokens and an empty index each give an empty success, not an
  // error.
  EXPECT_TRUE(index.search("cat", 0)->empty());
  EXPECT_TRUE(index.search("?!", 5)->empty());
  EXPECT_TRUE(Bm25Index().search("cat", 5)->empty());
}

TEST(Bm25, AverageLengthClampAndTies) {
  Bm25Index index;
  ASSERT_TRUE(index.add({doc("word", "a"), doc("", "empty")}));  // avgdl 0.5 -> 1.0
  auto hits = index.search("word", 5);
  ASSERT_EQ(hits->size(), 1u);
  const float idf = std::log((2.0f - 1.0f + 0.5f) / (1.0f + 0.5f) + 1.0f);
  // With the average raised to 1.0 the norm is 1.5 and the score is ln 2, about 0.693; an average
  // of 0.5 would give about 0.478. The empty document counts towards N but is no hit.
  const float norm = (1.0f * 0.75f / 1.0f + 0.25f) * 1.5f;
  EXPECT_FLOAT_EQ(*(*hits)[0].score, 2.5f * idf / (norm + 1.0f));
  Bm25Index tie;
  // Same terms and same length give equal scores, so the order must be that of insertion.
  ASSERT_TRUE(tie.add({doc("x y", "first"), doc("y x", "second")}));
  auto t = tie.search("x", 5);
  EXPECT_EQ(*(*t)[0].id, "first");
  EXPECT_EQ(*(*t)[1].id, "second");
}

TEST(Bm25, ConcurrentSearchWhileAdding) {
  Bm25Index index;
  // Added before the threads start, so every search has a match to find and an empty result is a
  // real failure.
  ASSERT_TRUE(index.add({doc("alpha beta")}));
  std::vector<std::thread> threads;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = index.search("alpha", 3);
        // Workers only raise a flag, which the main thread checks once all of them have been
        // joined.
        if (!r || r->empty()) bad = true;
      }
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(index.add({doc("alpha gamma"), doc("delta")}));
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  // One document at the start plus 50 rounds of two.
  EXPECT_EQ(index.len(), 101u);
}

TEST(Rrf, FusionExamples) {
  // "b" is second in one list and first in the other: 1/62 + 1/61 is about 0.0325, ahead of "a"
  // with 1/61 and "c" with 1/62.
  std::vector<RankedList> lists{{{doc("a", "a"), doc("b", "b")}, 1.0f}, {{doc("b", "b"), doc("c", "c")}, 1.0f}};
  auto out = rrf_fuse(lists, 60.0f, 10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(*out[0].id, "b");
  EXPECT_FLOAT_EQ(*out[0].score, 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(*out[1].id, "a");
  EXPECT_EQ(*out[2].id, "c");
  // A list of weight 0 is left out altogether; its document does not appear even with a score of
  // 0.
  std::vector<RankedList> weighted{{{doc("a", "a")}, 0.7f}, {{doc("b", "b")}, 0.3f}, {{doc("z", "z")}, 0.0f}};
  auto w = rrf_fuse(weighted, 60.0f, 10);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_FLOAT_EQ(*w[0].score, 0.7f / 61.0f);
  EXPECT_FLOAT_EQ(*w[1].score, 0.3f / 61.0f);
  // Without ids the content is the key, so the two copies merge into one.
  std::vector<RankedList> same{{{doc("x")}, 1.0f}, {{doc("x")}, 1.0f}};
  EXPECT_EQ(rrf_fuse(same, 60.0f, 10).size(), 1u);
  EXPECT_TRUE(rrf_fuse(same, 60.0f, 0).empty());
}

// A store that returns what it was given, in order, and counts its calls.
class ListStore : public VectorStore {
 public:
  std::vector<core::Document> hits;
  std::size_t asked = 0;
  core::Result<std::vector<std::string>> add(std::vector<core::Document> d, std::vector<core::Vector>,
                                             const rt::CancelToken&) override {
    std::vector<std::string> ids;
    // Reads the id without a check, so each document added through this store must have one.
    for (auto& x : d) ids.push_back(*x.id);
    return ids;
  }
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float>, std::size_t k,
                                                              const MetadataFilter*, const rt::CancelToken&) override {
    // Records the count but ignores it when answering, so any cut seen in a test was made by the
    // retriever.
    asked = k;
    return hits;
  }
  core::Result<void> delete_ids(std::span<const std::string>, const rt::CancelToken&) override { return {}; }
  std::size_t len(const rt::CancelToken&) override { return hits.size(); }
};

// Gives each text the same vector, which leaves the scores set in the store as the only source of
// relevance.
class ConstEmbeddings : public core::Embeddings {
 public:
  std::string_view name() const override { return "const"; }
  std::size_t dimensions() const override { return 1; }
  core::Result<core::Vector> embed_query(std::string_view, const rt::CancelToken&) override { return core::Vector{1.0f}; }
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> t,
                                                          const rt::CancelToken&) override {
    return std::vector<core::Vector>(t.size(), core::Vector{1.0f});
  }
};

TEST(TimeWeighted, ClockCases) {
  auto store = std::make_shared<ListStore>();
  std::int64_t now = 10 * 3'600'000;
  // The clock reads the local variable by reference, so changing it below moves the retriever's
  // time without sleeping.
  TimeWeightedRetriever r(std::make_shared<ConstEmbeddings>(), store, [&] { return now; });
  // The boost is (1 - rate) to the power of the hours since the last access: half after one hour,
  // 0.25 after two.
  r.decay_rate = 0.5f;
  auto a = doc("a", "a"), b = doc("b", "b"), c = doc("c");
  a.score = 0.2f, b.score = 0.1f, c.score = 0.0f;
  store->hits = {a, b, c};
  ASSERT_TRUE(r.add_documents({a}, {{1.0f}}, {}));
  now += 2 * 3'600'000;  // a is two hours old: 0.2 + 0.25; b never stamped: 0.1 + 1
  auto out = r.retrieve("q", 2, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(store->asked, 8u);
  ASSERT_EQ(out->size(), 2u);
  // The totals are 1.1 for "b", 1.0 for "c" and 0.45 for "a", so "a" had the best relevance yet
  // falls outside the two returned.
  EXPECT_EQ(*(*out)[0].id, "b");
  EXPECT_FLOAT_EQ(*(*out)[0].score, 1.1f);
  EXPECT_FALSE((*out)[1].id);  // no id: boost 1, score 1.0
  auto log = r.access_log();
  // Only returned documents with an id are stamped: "a" keeps the time of its adding, "b" gets the
  // current one, and "c" has no key to log under.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (std::pair<std::string, std::int64_t>{"a", 10 * 3'600'000}));
  EXPECT_EQ(log[1], (std::pair<std::string, std::int64_t>{"b", now}));
  // The clock now stands five hours before the stamp of "b". Taken as it is, the negative age
  // would give a boost of 32 instead of 1.
  now -= 5 * 3'600'000;  // a clock set back counts as 0 hours
  store->hits = {b};
  auto back = r.retrieve("q", 1, {});
  EXPECT_FLOAT_EQ(*(*back)[0].score, 1.1f);
}

TEST(Similarity, MmrFilterReorder) {
  std::vector<core::Document> docs{doc("a"), doc("b"), doc("c")};
  std::vector<core::Vector> e{{1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
  // "a" and "b" tie on relevance and the earlier one is taken. After that "b" scores 0.3 * 1 - 0.7
  // * 1 = -0.4, as it equals "a", while "c" scores 0 and wins.
  auto m = mmr_select(std::vector<float>{1.0f, 0.0f}, docs, e, 2, 0.3f);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].content, "a");
  EXPECT_EQ(m[1].content, "c");
  // "b" has similarity 1 to the kept "a", above 0.95, and is dropped; "c" has 0 and stays.
  auto f = embedding_redundant_filter(docs, e, 0.95f);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].content, "c");
  std::vector<core::Document> five{doc("0"), doc("1"), doc("2"), doc("3"), doc("4")};
  auto r = long_context_reorder(five);
  std::string order;
  for (auto& d : r) order += d.content;
  // Even positions go to the front in order and odd ones to the back in reverse, so the two best
  // documents end up at the two ends.
  EXPECT_EQ(order, "02431");
  EXPECT_EQ(cosine_similarity(std::vector<float>{0.0f}, std::vector<float>{1.0f}), 0.0f);
}

TEST(Evaluation, MetricTable) {
  // The cut at 3 loses "b". "a" at rank 2 gives a gain of 1/log2(3), about 0.631, against an ideal
  // of 1.631 for two relevant ids.
  auto a = score_query("q", {"x", "a", "y", "b"}, {"a", "b"}, 3);
  EXPECT_DOUBLE_EQ(a.recall, 0.5);
  EXPECT_DOUBLE_EQ(a.reciprocal_rank, 0.5);
  EXPECT_NEAR(a.ndcg, 0.386853, 1e-6);
  // A repeated id earns its gain each time: 1 + 1/log2(4) = 1.5 against an ideal of 1, so this
  // ndcg can exceed 1.
  auto b = score_query("q", {"a", "x", "a"}, {"a"}, 10);
  EXPECT_DOUBLE_EQ(b.ndcg, 1.5);
  // Both results are relevant but a third is missing: 1.631 against an ideal of 2.131.
  auto c = score_query("q", {"a", "b"}, {"a", "b", "c"}, 5);
  EXPECT_NEAR(c.ndcg, 0.765361, 1e-6);
  // With nothing relevant to find, recall and ndcg count as perfect, while the reciprocal rank
  // stays 0 because there was no hit.
  auto d = score_query("q", {"a"}, {}, 5);
  EXPECT_EQ(d.recall, 1.0);
  EXPECT_EQ(d.reciprocal_rank, 0.0);
  EXPECT_EQ(d.ndcg, 1.0);
  // A cut of 0 makes the ideal gain 0 too, so ndcg is 1 although recall is 0.
  auto e = score_query("q", {"a"}, {"a"}, 0);
  EXPECT_EQ(e.recall, 0.0);
  EXPECT_EQ(e.ndcg, 1.0);
}

}  // namespace
}  // namespace corvane::retrieval

namespace corvane::retrieval {
namespace {

// A retriever scripted per query: "boom" throws (an internal fault), "fail" fails, "wait" blocks
// until `open()`; anything else returns one document named after the query.
class ScriptedRetriever : public Retriever {
 public:
  std::atomic<int> in_flight{0}, max_in_flight{0};
  std::mutex m;
  std::condition_variable cv;
  bool gate = false;
  // The gate stays open once set, so later "wait" queries on the same object pass at once.
  void open() {
    std::lock_guard g(m);
    gate = true;
    cv.notify_all();
  }
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t,
                                                     const rt::CancelToken& token) override {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads the current value, so
    // the loop ends once this count is stored or another thread has stored one at least as high.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Lowers the count on every way out, the exception included, so one failing query cannot
    // distort the counts after it.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight};
    if (query == "boom") {
      // Releases the "wait" query just before throwing, which is what puts the two in a known
      // order.
      open();
      throw std::runtime_error("boom");
    }
    if (query == "fail") return core::fail(core::Error::other("failed"));
    if (query == "wait") {
      std::unique_lock g(m);
      while (!gate) {
        if (token.cancelled()) return core::fail(core::Error::cancelled());
        // Wakes every 20 ms because cancelling the token does not signal this condition variable.
        cv.wait_for(g, std::chrono::milliseconds(20));
      }
    }
    return std::vector<core::Document>{doc(std::string(query), std::string(query))};
  }
};

// Needs a cap of at least two: with one, "wait" could hold the only place and "boom" would never
// run to release it.
TEST(FanOut, JoinErrorStaysInItsOwnSlot) {
  auto r = std::make_shared<ScriptedRetriever>();
  // "wait" (slot 0) finishes only after "boom" (slot 1) has failed.
  auto out = retrieve_concurrent(r, {"wait", "boom", "fail", "ok"}, 3, 4);
  ASSERT_EQ(out.size(), 4u);
  ASSERT_TRUE(out[0]);
  EXPECT_EQ((*out[0])[0].content, "wait");
  ASSERT_FALSE(out[1]);
  // Searching from position 0 tests for a prefix, so the text after it is left open; it is printed
  // if the check fails.
  EXPECT_EQ(out[1].error().to_string().rfind("other: retrieve task join: ", 0), 0u) << out[1].error().to_string();
  EXPECT_EQ(out[2].error().to_string(), "other: failed");
  EXPECT_TRUE(out[3]);
}

TEST(FanOut, CapAndAnyConcurrency) {
  auto r = std::make_shared<ScriptedRetriever>();
  auto out = retrieve_concurrent(r, {"a", "b", "c", "d", "e"}, 1, 2);
  // An upper bound only, since scheduling may never let two queries overlap.
  EXPECT_LE(r->max_in_flight.load(), 2);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ((*out[i])[0].content, std::string(1, char('a' + i)));
  // The cap is far above the number of queries, so workers or storage must not be sized by it.
  EXPECT_EQ(retrieve_concurrent(r, {"a", "a"}, 1, std::size_t(1) << 62).size(), 2u);
  // A cap of 0 must still let both queries finish rather than wait for a place that never comes.
  auto one = retrieve_concurrent(r, {"a", "b"}, 1, 0);
  EXPECT_TRUE(one[0] && one[1]);
  EXPECT_TRUE(retrieve_concurrent(r, {}, 1, 2).empty());
}

TEST(Race, FirstSuccessWinsAndFailuresAreSummarised) {
  auto slow = std::make_shared<ScriptedRetriever>();
  auto fast = std::make_shared<ScriptedRetriever>();
  // Replaces the race's query with its own, so that inners given the same "x" can behave
  // differently.
  struct Fixed : Retriever {
    RetrieverPtr inner;
    std::string q;
    core::Result<std::vector<core::Document>> retrieve(std::string_view, std::size_t k,
                                                       const rt::CancelToken& t) override {
      return inner->retrieve(q, k, t);
    }
  };
  auto wait = std::make_shared<Fixed>();
  wait->inner = slow, wait->q = "wait";
  auto quick = std::make_shared<Fixed>();
  quick->inner = fast, quick->q = "quick";
  auto fail = std::make_shared<Fixed>();
  fail->inner = fast, fail->q = "fail";
  // The first inner blocks and the second fails, so the winner is neither the first listed nor
  // simply the first to finish.
  RaceRetriever race({wait, fail, quick});
  auto won = race.retrieve("x", 1, {});
  ASSERT_TRUE(won);
  EXPECT_EQ((*won)[0].content, "quick");
  // Lets the blocked inner end if it is still waiting.
  slow->open();
  RaceRetriever all_fail({fail, fail});
  auto lost = all_fail.retrieve("x", 1, {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "other: RaceRetriever: all 2 inners failed:\n  - other: failed\n  - other: failed");
  // With a single inner its error comes back as it is, without the summary.
  RaceRetriever single({fail});
  EXPECT_EQ(single.retrieve("x", 1, {}).error().to_string(), "other: failed");
}

}  // namespace
}  // namespace corvane::retrieval

namespace corvane::retrieval {
namespace {

// Records the counts it is asked for and answers with `docs`.
class CountingRetriever : public Retriever {
 public:
  std::vector<core::Document> docs;
  std::mutex m;
  std::vector<std::size_t> asked;
  core::Result<std::vector<core::Document>> retrieve(std::string_view, std::size_t k, const rt::CancelToken&) override {
    // Locked because a fusing retriever may call its children from several threads.
    std::lock_guard g(m);
    asked.push_back(k);
    return docs;
  }
};

TEST(Fusion, PerChildCounts) {
  auto a = std::make_shared<CountingRetriever>(), b = std::make_shared<CountingRetriever>();
  a->docs = {doc("x", "x")};
  b->docs = {doc("y", "y")};
  HybridRetriever hybrid({a, b}, 60.0f, std::nullopt);
  EXPECT_TRUE(hybrid.retrieve("q", 0, {})->empty());
  EXPECT_EQ(hybrid.retrieve("q", 5, {})->size(), 2u);
  HybridRetriever zero({a, b}, 60.0f, std::size_t(0));
  EXPECT_EQ(zero.retrieve("q", 5, {})->size(), 2u);  // the children decide what they return
  EnsembleRetriever ensemble({a, b});
  EXPECT_TRUE(ensemble.retrieve("q", 0, {})->empty());
  // In order: hybrid with k 0, hybrid with k 5 doubled to 10, the fixed count 0, and the ensemble
  // with k 0, which still asks for 1.
  EXPECT_EQ(a->asked, (std::vector<std::size_t>{0, 10, 0, 1}));
  EXPECT_EQ(b->asked, a->asked);
  auto huge = ensemble.retrieve("q", std::numeric_limits<std::size_t>::max(), {});  // 2k saturates
  EXPECT_EQ(a->asked.back(), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(huge->size(), 2u);
  auto mismatch = EnsembleRetriever::with_weights({a, b}, {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(mismatch.error().to_string(), "invalid input: EnsembleRetriever: children (2) and weights (3) length mismatch");
  // The lengths match here, both being 0, so the empty list needs a check of its own.
  EXPECT_EQ(EnsembleRetriever::with_weights({}, {}).error().to_string(),
            "invalid input: EnsembleRetriever: need at least one child");
}

TEST(Fusion, RerankingRetrieverCandidateCounts) {
  auto base = std::make_shared<CountingRetriever>();
  RerankingRetriever plain(base, nullptr, std::nullopt);
  // Four times k, but at least 20: 3 gives 12 and is raised, 7 gives 28. The largest k stays at
  // the maximum and does not wrap.
  EXPECT_EQ(plain.candidate_count(3), 20u);
  EXPECT_EQ(plain.candidate_count(7), 28u);
  EXPECT_EQ(plain.candidate_count(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());
  RerankingRetriever fixed(base, nullptr, std::size_t(2));
  // A fixed count is used as given, even when it is below k.
  EXPECT_EQ(fixed.candidate_count(10), 2u);
  EXPECT_TRUE(fixed.retrieve("q", 10, {})->empty());  // nothing found: the reranker is never called
}

}  // namespace
}  // namespace corvane::retrieval
