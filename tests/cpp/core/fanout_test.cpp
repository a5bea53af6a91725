#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/fanout.hpp"
#include "fakes.hpp"
#include "rt/cancel.hpp"

namespace corvane::core {
namespace {

using testing::FakeChatModel;
using namespace std::chrono_literals;

// Tracks how many calls are in progress at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    const int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

std::vector<std::vector<Message>> numbered_inputs(int n) {
  std::vector<std::vector<Message>> out;
  for (int i = 0; i < n; ++i) out.push_back({Message::user(std::to_string(i))});
  return out;
}

TEST(BatchConcurrent, ResultsInInputOrderWithPerInputErrors) {
  const int n = 6;
  auto model = std::make_shared<FakeChatModel>("m", [](const std::vector<Message>& ms, const ChatOptions&)
                                                        -> Result<ChatResponse> {
    const int i = std::stoi(message_text(ms[0]));
    rt::sleep_for(std::chrono::milliseconds(2 * (6 - i)));  // later inputs finish first
    if (i == 1) return fail(Error::provider("503 busy"));
    return FakeChatModel::reply("r" + std::to_string(i));
  });
  ChatOptions opts;
  opts.temperature = 0.25f;
  auto out = batch_concurrent(model, numbered_inputs(n), opts, 4);
  ASSERT_EQ(out.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i == 1) {
      ASSERT_FALSE(out[i]);
      EXPECT_EQ(out[i].error().to_string(), "provider error: 503 busy");
    } else {
      ASSERT_TRUE(out[i]);
      EXPECT_EQ(message_text(out[i]->message), "r" + std::to_string(i));
    }
  }
  for (const auto& o : model->options()) EXPECT_EQ(o, opts);
}

TEST(BatchConcurrent, EmptyInputCallsNothing) {
  auto model = std::make_shared<FakeChatModel>("m");
  EXPECT_TRUE(batch_concurrent(model, {}, {}, 0).empty());
  EXPECT_EQ(model->invokes.load(), 0);
}

TEST(BatchConcurrent, BoundCountsCallsInProgress) {
  for (size_t bound : {size_t{0}, size_t{1}, size_t{3}}) {
    InFlight flight;
    auto model = std::make_shared<FakeChatModel>("m", [&](const auto&, const auto&) -> Result<ChatResponse> {
      flight.enter();
      rt::sleep_for(1ms);
      flight.leave();
      return FakeChatModel::reply("x");
    });
    auto out = batch_concurrent(model, numbered_inputs(24), {}, bound);
    EXPECT_EQ(out.size(), 24u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](const auto& r) { return r.has_value(); }));
    EXPECT_LE(flight.peak.load(), static_cast<int>(std::max<size_t>(bound, 1))) << bound;
  }
}

TEST(BatchConcurrent, TaskFailureStaysInItsOwnSlot) {
  auto model = std::make_shared<FakeChatModel>("m", [](const std::vector<Message>& ms, const auto&)
                                                        -> Result<ChatResponse> {
    const int i = std::stoi(message_text(ms[0]));
    if (i == 2) throw std::runtime_error("boom");
    if (i == 0) rt::sleep_for(20ms);  // slot 0 is still empty when task 2 fails
    return FakeChatModel::reply(std::to_string(i));
  });
  auto out = batch_concurrent(model, numbered_inputs(4), {}, 4);
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(message_text(out[0]->message), "0");
  ASSERT_FALSE(out[2]);
  EXPECT_EQ(out[2].error().to_string(), "other: batch task join: task panicked: boom");
  EXPECT_TRUE(out[1] && out[3]);
}

TEST(BatchConcurrent, CancellingTheCallerStopsTheWork) {
  // A model that waits on its token until cancelled.
  class Waiting : public FakeChatModel {
   public:
    Waiting() : FakeChatModel("w") {}
    Result<ChatResponse> invoke(std::vector<Message>, const ChatOptions&, const rt::CancelToken& t) override {
      ++invokes;
      if (rt::sleep_for(1h, t) != rt::Status::ok) return fail(Error::cancelled());
      return reply("late");
    }
  };
  auto waiting = std::make_shared<Waiting>();
  rt::CancelSource src;
  std::thread canceller([&] {
    while (waiting->invokes.load() < 2) std::this_thread::sleep_for(1ms);
    src.cancel();
  });
  auto out = batch_concurrent(waiting, numbered_inputs(5), {}, 2, src.token());
  canceller.join();
  ASSERT_EQ(out.size(), 5u);
  for (const auto& r : out) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Cancelled);
  }
}

// Embeds "k" as the vector {k}; can drop or add a vector for one chunk.
class FakeEmbeddings : public Embeddings {
 public:
  std::string_view name() const override { return "fake"; }
  size_t dimensions() const override { return 1; }
  Result<Vector> embed_query(std::string_view, const rt::CancelToken&) override { return Vector{0}; }
  Result<std::vector<Vector>> embed_documents(std::span<const std::string> texts, const rt::CancelToken&) override {
    {
      std::lock_guard g(m);
      chunks.push_back(texts.size());
    }
    const int first = std::stoi(texts.front());
    rt::sleep_for(std::chrono::milliseconds(10 - std::min(first, 10)));  // later chunks finish first
    if (fail_at == first) return fail(Error::provider("chunk failed"));
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(Vector{static_cast<float>(std::stoi(t))});
    if (short_at == first) out.pop_back();
    if (long_at == first) out.push_back(Vector{-1});
    return out;
  }
  std::mutex m;
  std::vector<size_t> chunks;
  int fail_at = -1, short_at = -1, long_at = -1;
};

std::vector<std::string> numbered_texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(EmbedDocumentsConcurrent, ChunksAndOrder) {
  struct Case {
    int texts;
    size_t chunk_size;
    std::vector<size_t> chunks;
  };
  const std::vector<Case> cases = {
      {5, 2, {1, 2, 2}}, {5, 0, {5}}, {5, 5, {5}}, {5, 9, {5}}, {3, 1, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto emb = std::make_shared<FakeEmbeddings>();
    const auto texts = numbered_texts(c.texts);
    auto out = embed_documents_concurrent(emb, texts, c.chunk_size, 2);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->size(), texts.size());
    for (int i = 0; i < c.texts; ++i) EXPECT_EQ((*out)[i], Vector{static_cast<float>(i)});
    std::sort(emb->chunks.begin(), emb->chunks.end());
    EXPECT_EQ(emb->chunks, c.chunks) << c.texts << "/" << c.chunk_size;
  }
  auto emb = std::make_shared<FakeEmbeddings>();
  EXPECT_TRUE(embed_documents_concurrent(emb, {}, 2, 2)->empty());
  EXPECT_TRUE(emb->chunks.empty());
}

TEST(EmbedDocumentsConcurrent, Failures) {
  const auto texts = numbered_texts(5);
  auto run = [&](auto setup) {
    auto emb = std::make_shared<FakeEmbeddings>();
    setup(*emb);
    auto r = embed_documents_concurrent(emb, texts, 2, 3);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(run([](FakeEmbeddings& e) { e.fail_at = 2; }), "provider error: chunk failed");
  EXPECT_EQ(run([](FakeEmbeddings& e) { e.short_at = 2; }),
            "other: embed_documents_concurrent: expected 5 embeddings, got 4");
  // One chunk short and another long: the total matches, but vectors would
  // pair with the wrong texts, so the call still fails.
  EXPECT_EQ(run([](FakeEmbeddings& e) {
              e.short_at = 0;
              e.long_at = 4;
            }),
            "other: embed_documents_concurrent: expected 5 embeddings, got 5");
}

class EchoTool : public Tool {
 public:
  explicit EchoTool(std::string name, InFlight* flight = nullptr) : name_(std::move(name)), flight_(flight) {}
  ToolSchema schema() const override { return ToolSchema{name_, "echo", {}}; }
  Result<nlohmann::json> call(nlohmann::json args, const rt::CancelToken&) override {
    if (flight_) flight_->enter();
    rt::sleep_for(1ms);
    if (flight_) flight_->leave();
    if (args.is_string() && args.get<std::string>() == "fail") {
      return fail(Error::tool_failed(name_, Error::invalid_input("bad")));
    }
    if (args.is_string() && args.get<std::string>() == "throw") throw std::runtime_error("tool blew up");
    return nlohmann::json{{"echo", args}};
  }

 private:
  std::string name_;
  InFlight* flight_;
};

TEST(DispatchToolCalls, RoutesByExactName) {
  ToolMap tools{{"echo", std::make_shared<EchoTool>("echo")}};
  std::vector<ToolCallRequest> calls = {
      {"echo", JsonValue(nlohmann::json(1))},
      {"Echo", JsonValue(nlohmann::json(2))},
      {"echo", JsonValue(nlohmann::json("fail"))},
      {"echo", JsonValue(nlohmann::json("throw"))},
      {"echo", JsonValue(nlohmann::json{{"k", true}})},
  };
  auto out = dispatch_tool_calls(std::move(tools), std::move(calls), 0);
  ASSERT_EQ(out.size(), 5u);
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(*out[0], (nlohmann::json{{"echo", 1}}));
  EXPECT_EQ(out[1].error().to_string(), "other: unknown tool `Echo`");
  EXPECT_EQ(out[2].error().to_string(), "tool `echo` failed: invalid input: bad");
  EXPECT_EQ(out[3].error().to_string(), "other: tool task join: task panicked: tool blew up");
  ASSERT_TRUE(out[4]);
  EXPECT_EQ(*out[4], (nlohmann::json{{"echo", {{"k", true}}}}));
}

TEST(DispatchToolCalls, EmptyMapAndBound) {
  auto none = dispatch_tool_calls({}, {{"a", {}}, {"b", {}}}, 4);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].error().to_string(), "other: unknown tool `a`");
  EXPECT_EQ(none[1].error().to_string(), "other: unknown tool `b`");
  EXPECT_TRUE(dispatch_tool_calls({}, {}, 4).empty());

  InFlight flight;
  ToolMap tools{{"t", std::make_shared<EchoTool>("t", &flight)}};
  std::vector<ToolCallRequest> calls(30, ToolCallRequest{"t", JsonValue(nlohmann::json(0))});
  auto out = dispatch_tool_calls(std::move(tools), std::move(calls), 3);
  EXPECT_EQ(out.size(), 30u);
  EXPECT_LE(flight.peak.load(), 3);
}

}  // namespace
}  // namespace corvane::core
