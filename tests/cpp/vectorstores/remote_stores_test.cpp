/*
 * Tests the Qdrant, Weaviate and Chroma stores over HTTP, some without a server and some against a
 * FakeProcess standing in for the service. URL encoding and class name checks need no connection,
 * and unreachable_url gives an address where requests fail. The Qdrant and Weaviate set-up tests
 * install a Recorder first, then count, set up twice, add and count again, so that both the
 * replies and the emitted events are checked. The Chroma test scripts the replies to try different
 * count bodies.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "net/fake_process.hpp"
#include "vectorstores/chroma/chroma_store.hpp"
#include "vectorstores/qdrant/qdrant_store.hpp"
#include "vectorstores/remote_http.hpp"
#include "vectorstores/weaviate/weaviate_store.hpp"

namespace corvane::vectorstores {
namespace {

using namespace std::chrono_literals;

std::string unreachable_url() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

// Puts the target in front of each line, and keeps only fields that hold text; a field of another
// type is dropped without a trace in the log.
struct Recorder : core::trace::Subscriber {
  core::trace::Level max_level() const noexcept override { return core::trace::Level::Debug; }
  // The shared prefix lets one recorder serve the different stores, whose targets differ only in
  // what follows it.
  bool enabled(core::trace::Level, std::string_view target) const noexcept override {
    return target.starts_with("corvane_stores_");
  }
  void event(const core::trace::Event& e) override {
    std::string line = fmt::format("{} {} {}", e.target, core::trace::level_name(e.level), e.message);
    for (const auto& f : e.fields)
      if (auto* s = std::get_if<std::string_view>(&f.value)) line += fmt::format(" {}={}", f.name, *s);
    log.push_back(std::move(line));
  }
  std::uint64_t span_start(const core::trace::SpanStart&) override { return 0; }
  void span_end(std::uint64_t) override {}
  std::vector<std::string> log;
};

TEST(RemoteStores, EncodedSegments) {
  // Dots are encoded although URLs allow them bare, so that ".." in an id cannot climb to another
  // path.
  EXPECT_EQ(encode_segment("../../schema/Article"), "%2E%2E%2F%2E%2E%2Fschema%2FArticle");
  EXPECT_EQ(encode_segment("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // Encoding goes byte by byte: the two UTF-8 bytes of é become %C3%A9, while ~ and _ stay as they
  // are.
  EXPECT_EQ(encode_segment("a b?c#d&e=\xc3\xa9~_"), "a%20b%3Fc%23d%26e%3D%C3%A9~_");
  EXPECT_EQ(trim_base("http://h:1///"), "http://h:1");
}

TEST(RemoteStores, LenIsZeroWhenUnreachable) {
  const std::string url = unreachable_url();
  auto q = QdrantVectorStore::create(url, "docs", std::nullopt, std::nullopt, 5s);
  auto w = WeaviateVectorStore::create(url, "Article", std::nullopt, 5s);
  auto c = ChromaVectorStore::create(url, "docs", "default_tenant", "default_database", 5s);
  // All three are created although nothing listens at the address, so create does not depend on
  // reaching the server.
  ASSERT_TRUE(q && w && c);
  EXPECT_EQ((*q)->len({}), 0u);
  EXPECT_TRUE((*w)->is_empty({}));
  EXPECT_EQ((*c)->len({}), 0u);
}

// The class name goes unquoted into the GraphQL text, where a brace would end the selection early,
// so create refuses it.
TEST(RemoteStores, WeaviateRefusesNonGraphqlClassNames) {
  auto w = WeaviateVectorStore::create("http://127.0.0.1:1", "a}b", std::nullopt, 5s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "invalid input: invalid Weaviate class name: a}b");
}

TEST(RemoteStores, QdrantSetUpEventAndCount) {
  testing::FakeProcess fake("qdrant");
  auto rec = std::make_shared<Recorder>();
  core::trace::ScopedSubscriber scope(rec);
  // The extra slash must not end up doubled in the request paths.
  auto s = QdrantVectorStore::create(fake.url() + "/", "docs", std::nullopt, std::nullopt, 10s);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->len({}), 0u);  // 404: no collection yet
  ASSERT_TRUE((*s)->ensure_collection(2, "Cosine", {}));
  ASSERT_TRUE((*s)->ensure_collection(2, "Cosine", {}));  // 409
  std::vector<core::Document> docs(3);
  ASSERT_TRUE((*s)->add(std::move(docs), {{1, 0}, {0, 1}, {1, 1}}, {}));
  EXPECT_EQ((*s)->len({}), 3u);
  // Two events for two set-up calls: an existing collection counts as ready, and neither the
  // failed count nor the add emits anything at this target.
  EXPECT_EQ(rec->log, (std::vector<std::string>{"corvane_stores_qdrant DEBUG qdrant collection ready collection=docs",
                                                "corvane_stores_qdrant DEBUG qdrant collection ready collection=docs"}));
}

TEST(RemoteStores, WeaviateSetUpEventAndCount) {
  testing::FakeProcess fake("weaviate");
  auto rec = std::make_shared<Recorder>();
  core::trace::ScopedSubscriber scope(rec);
  auto s = WeaviateVectorStore::create(fake.url(), "Article", std::nullopt, 10s);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->len({}), 0u);  // a GraphQL error: no class yet
  ASSERT_TRUE((*s)->ensure_class({}));
  ASSERT_TRUE((*s)->ensure_class({}));  // 422
  std::vector<core::Document> docs(2);
  ASSERT_TRUE((*s)->add(std::move(docs), {{1, 0}, {0, 1}}, {}));
  EXPECT_EQ((*s)->len({}), 2u);
  // The status field tells the created class from the one that was already there; both calls
  // succeed.
  EXPECT_EQ(rec->log,
            (std::vector<std::string>{
                "corvane_stores_weaviate DEBUG weaviate class ready class=Article status=200 OK",
                "corvane_stores_weaviate DEBUG weaviate class ready class=Article status=422 Unprocessable Content"}));
  // The query asks for each hit's id and distance beside its content, and whole floats are written
  // without a decimal point: 1.0f gives 1.
  EXPECT_EQ((*s)->get_query(std::vector<float>{0.5f, 1.0f}, 4, nullptr),
            "{ Get { Article( nearVector: { vector: [0.5,1] }, limit: 4 ) { __content _additional { id distance } } } }");
}

TEST(RemoteStores, ChromaCountReplies) {
  testing::FakeProcess fake("scripted");
  struct Case {
    // Only a plain non-negative integer counts. 1e2 equals 100 as a JSON number but still gives 0,
    // as do a negative, a fraction and a quoted number.
    const char* body;
    std::size_t want;
  } cases[] = {{"3", 3}, {"-1", 0}, {"1.5", 0}, {"\"3\"", 0}, {"1e2", 0}};
  for (const auto& c : cases) {
    fake.reset();
    // The first reply answers the collection lookup with an id, the second is the count. dump()
    // turns the body into a JSON string, so "3" with its quotes reaches the store intact. Each
    // round makes a new store, which has to do the lookup again and so uses up the first reply.
    fake.script(fmt::format(R"([{{"json": {{"id": "c1"}}}}, {{"body": {}}}])", nlohmann::json(c.body).dump()));
    auto s = ChromaVectorStore::create(fake.url(), "docs", "default_tenant", "default_database", 10s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->len({}), c.want) << c.body;
  }
}

}  // namespace
}  // namespace corvane::vectorstores
