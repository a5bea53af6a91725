// The query-rewriting retrievers' merges on documents that no Python-side retriever produces:
// documents without an id (content keys, the BLAKE3 digest), without a score, or with a NaN score.
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/keys.hpp"
#include "core/fakes.hpp"
#include "retrieval/query_rewriting.hpp"

namespace corvane::retrieval {
namespace {

using Docs = std::vector<core::Document>;

// Leaves out the id or the score unless given, since the merges treat a missing one differently
// from any value.
core::Document doc(std::string content, std::optional<std::string> id = std::nullopt,
                   std::optional<float> score = std::nullopt) {
  core::Document d;
  d.id = std::move(id);
  d.content = std::move(content);
  d.metadata = nlohmann::json::object();
  d.score = score;
  return d;
}

// Answers each query with a fixed list.
class ScriptedRetriever : public Retriever {
 public:
  explicit ScriptedRetriever(std::map<std::string, Docs> answers) : answers_(std::move(answers)) {}
  core::Result<Docs> retrieve(std::string_view query, std::size_t, const rt::CancelToken&) override {
    auto it = answers_.find(std::string(query));
    // An unknown query finds nothing but still succeeds, so an unexpected query shows up as
    // missing documents and not as an error.
    return it == answers_.end() ? Docs{} : it->second;
  }

 private:
  std::map<std::string, Docs> answers_;
};

std::shared_ptr<core::testing::FakeChatModel> model_saying(std::string text) {
  // The text is captured by value, because the model outlives this function's argument.
  return std::make_shared<core::testing::FakeChatModel>(
      "fake", [text](const auto&, const auto&) { return core::testing::FakeChatModel::reply(text); });
}

std::vector<std::string> contents(const Docs& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.content);
  return out;
}

TEST(HydeRetriever, MergeOfUnkeyedAndUnscoredDocuments) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Docs hypothetical, original;
    std::vector<std::string> expected;
  };
  // The first row sorts 0.2, 0.0, -0.5. In the second every score is missing, so all tie and the
  // order is that of arrival, hypothetical hits first. In the third the content "k" collides with
  // the id "k" and is dropped, while the id "first" is new: a document with an id is keyed by that
  // id alone, not by its content too.
  const Case cases[] = {
      {"missing score sorts as 0.0",
       {doc("neg", "n", -0.5f), doc("none", "u")},
       {doc("pos", "p", 0.2f)},
       {"pos", "none", "neg"}},
      {"content keys: the first copy stays",
       {doc("same"), doc("other")},
       {doc("same"), doc("third")},
       {"same", "other", "third"}},
      {"ids and contents share one key set",
       {doc("first", "k")},
       {doc("k"), doc("kept", "first")},
       {"first", "kept"}},
      {"a NaN score ranks after every number, an infinity by its value",
       {doc("nan", "a", nan), doc("high", "b", 0.9f), doc("none", "c"), doc("-inf", "e", -inf)},
       {doc("low", "d", -0.5f), doc("+inf", "f", inf)},
       {"+inf", "high", "none", "low", "-inf", "nan"}},
  };
  for (const auto& c : cases) {
    // The model always answers "passage", so that key serves the search with the generated text
    // and "q" the search with the user's own query.
    auto base = std::make_shared<ScriptedRetriever>(
        std::map<std::string, Docs>{{"passage", c.hypothetical}, {"q", c.original}});
    HydeRetriever hyde(base, model_saying("passage"));
    // The limit is above the number of documents in each case, so a missing one was dropped by its
    // key and not by the cut.
    auto got = hyde.retrieve("q", 10, {});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(contents(*got), c.expected) << c.name;
  }
}

TEST(MultiQueryRetriever, DocumentsWithoutIdAreKeyedByTheBlake3OfTheirContent) {
  // Vector from the PyPI blake3 package.
  const std::string digest = "b4c7e0a41d2bb118f1c2be7dcd9b54d251b6f6ef2dd3becb8ab86eabcb119712";
  // Checks the hash itself first, so a wrong digest is not mistaken for a fault in the merge.
  ASSERT_EQ(cache::blake3_hex("same text"), digest);
  ASSERT_EQ(cache::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  // One branch at a time (a single query) keeps the expected order independent of scheduling.
  auto base = std::make_shared<ScriptedRetriever>(std::map<std::string, Docs>{
      {"q", {doc("same text"), doc("same text"), doc("by id", digest), doc("different"), doc("", "x"), doc("")}}});
  MultiQueryRetriever mq(base, model_saying(""), 4, true);
  auto got = mq.retrieve("q", 10, {});
  ASSERT_TRUE(got);
  // The second "same text" repeats the first one's digest, and "by id" has that digest as its id,
  // so both go. The two empty contents stay because one is keyed by "x" and the other by the
  // digest of the empty string.
  EXPECT_EQ(contents(*got), (std::vector<std::string>{"same text", "different", "", ""}));
  // Tells the two empty documents apart: the one with the id came first and stays first.
  EXPECT_EQ((*got)[2].id, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace corvane::retrieval
