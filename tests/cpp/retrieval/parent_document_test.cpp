// The parent-linked retrievers over scripted children: which links count, the filter handed to
// the child search, and a wrong vector count after the parents are stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "retrieval/memory_doc_store.hpp"
#include "retrieval/parent_document.hpp"

namespace corvane::retrieval {
namespace {

core::Document doc(std::string content, nlohmann::json metadata = nlohmann::json::object()) {
  core::Document d;
  d.content = std::move(content);
  d.metadata = std::move(metadata);
  return d;
}

// Returns its scripted hits and remembers the filter of the last search.
class ScriptedStore : public VectorStore {
 public:
  std::vector<core::Document> hits;
  std::optional<MetadataFilter> seen_filter;
  core::Result<std::vector<std::string>> add(std::vector<core::Document> d, std::vector<core::Vector>,
                                             const rt::CancelToken&) override {
    // Gives one id for each document, all the same, as these tests never look children up by id.
    return std::vector<std::string>(d.size(), "x");
  }
  core::Result<std::vector<core::Document>> similarity_search(std::span<const float>, std::size_t,
                                                              const MetadataFilter* filter,
                                                              const rt::CancelToken&) override {
    // Copies the filter, so it can be read after the search returns. A null pointer clears the
    // value left by an earlier search, which lets a test tell "no filter" from "same filter as
    // before".
    seen_filter = filter ? std::optional<MetadataFilter>(*filter) : std::nullopt;
    return hits;
  }
  core::Result<void> delete_ids(std::span<const std::string>, const rt::CancelToken&) override { return {}; }
  std::size_t len(const rt::CancelToken&) override { return hits.size(); }
};

// `extra` vectors beyond one per text (may be negative).
class CountEmbeddings : public core::Embeddings {
 public:
  int extra = 0;
  std::string_view name() const override { return "count"; }
  std::size_t dimensions() const override { return 1; }
  core::Result<core::Vector> embed_query(std::string_view, const rt::CancelToken&) override { return core::Vector{1.0f}; }
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> t,
                                                          const rt::CancelToken&) override {
    // The sum is done in int so that a negative extra can lower the count; the total must not fall
    // below zero, or the cast would turn it into a huge size.
    return std::vector<core::Vector>(std::size_t(int(t.size()) + extra), core::Vector{1.0f});
  }
};

TEST(ParentLinked, OnlyStringLinksCountAndTheFilterReachesTheSearch) {
  auto store = std::make_shared<ScriptedStore>();
  auto parents = std::make_shared<MemoryDocStore>();
  std::vector<std::pair<std::string, core::Document>> stored;
  // Parent "1" exists on purpose: if the numeric link 1 below were turned into a string, it would
  // find this parent and the result would have three entries.
  for (const char* id : {"1", "A", "B"}) {
    auto p = doc(std::string("parent ") + id);
    p.id = id;
    stored.emplace_back(id, p);
  }
  ASSERT_TRUE(parents->put_many(std::move(stored), {}));
  // Only the last two children carry a string link. The others have a number, null metadata and an
  // array in place of an object, and each must be skipped without an error.
  store->hits = {doc("n", {{"__parent_id", 1}}), doc("null", nullptr), doc("arr", nlohmann::json::array()),
                 doc("a", {{"__parent_id", "A"}}), doc("b", {{"__parent_id", "B"}})};
  MultiVectorRetriever r(store, std::make_shared<CountEmbeddings>(), parents, 4, 0, 1,
                         MetadataFilter{{"lang", "en"}});
  auto out = r.retrieve("q", 5, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  // Parents come back in the order in which their children were hit.
  EXPECT_EQ(*(*out)[0].id, "A");
  EXPECT_EQ(*(*out)[1].id, "B");
  EXPECT_EQ(store->seen_filter, (MetadataFilter{{"lang", "en"}}));

  // Built without a filter, and it shares the store with the first retriever, so the filter
  // recorded above must be replaced by none.
  MultiVectorRetriever unfiltered(store, std::make_shared<CountEmbeddings>(), parents);
  ASSERT_TRUE(unfiltered.retrieve("q", 1, {}));
  EXPECT_FALSE(store->seen_filter.has_value());
}

TEST(ParentLinked, LongVectorCountFailsAndKeepsParents) {
  auto embed = std::make_shared<CountEmbeddings>();
  // Two child texts now get three vectors, a mismatch that cannot be paired up and so must fail
  // the call.
  embed->extra = 1;
  auto parents = std::make_shared<MemoryDocStore>();
  MultiVectorRetriever r(std::make_shared<ScriptedStore>(), embed, parents);
  // One parent with two child texts; the parent has no id of its own.
  auto out = r.index({{doc("p"), {"one", "two"}}}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "other: embed_documents_concurrent: expected 2 embeddings, got 3");
  // The parent is written before the children are embedded, and the failed call does not take it
  // back. A caller that retries must expect it to be there.
  EXPECT_EQ(parents->size(), 1u);
}

}  // namespace
}  // namespace corvane::retrieval
