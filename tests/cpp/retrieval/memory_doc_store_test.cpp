/*
 * Checks that the in-memory document store files documents under the key of each pair and reads
 * them back by key. One store is written twice and then read, so the later expectations depend on
 * both writes.
 */
#include <gtest/gtest.h>

#include "retrieval/memory_doc_store.hpp"

namespace corvane::retrieval {
namespace {

core::Document doc(std::string content, std::optional<std::string> id = std::nullopt) {
  core::Document d;
  d.id = std::move(id);
  d.content = std::move(content);
  return d;
}

TEST(MemoryDocStore, PutManyReplacesByPairIdAndGetManyKeepsRequestOrder) {
  MemoryDocStore store;
  std::vector<std::pair<std::string, core::Document>> first;
  first.emplace_back("a", doc("A1", "own-id"));  // stored under the pair's id, document unchanged
  first.emplace_back("b", doc("B"));
  first.emplace_back("a", doc("A2"));  // a later pair in one call wins
  ASSERT_TRUE(store.put_many(std::move(first), {}));
  EXPECT_EQ(store.size(), 2u);

  std::vector<std::pair<std::string, core::Document>> second;
  second.emplace_back("b", doc("B2", "x"));
  ASSERT_TRUE(store.put_many(std::move(second), {}));
  EXPECT_EQ(store.size(), 2u);

  // Asks for a repeated, an unknown and an empty key at once: each request keeps its own slot, and
  // a miss is an empty optional, not an error.
  const std::vector<std::string> ids{"b", "missing", "a", "b", ""};
  auto got = store.get_many(ids, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0], doc("B2", "x"));
  EXPECT_FALSE((*got)[1].has_value());
  // The newer copy has no id and still has none here, so the key "a" is not written into the
  // document.
  EXPECT_EQ((*got)[2], doc("A2"));
  EXPECT_EQ((*got)[3], doc("B2", "x"));
  EXPECT_FALSE((*got)[4].has_value());
  EXPECT_TRUE(store.get_many({}, {})->empty());
}

}  // namespace
}  // namespace corvane::retrieval
