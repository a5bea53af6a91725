// What the OpenAI models decide without a server.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "providers/openai/chat.hpp"

namespace corvane::providers::openai {
namespace {

// The call operator is const, so the counter has to be mutable to be raised from it, and atomic
// keeps the count exact if calls come from several threads. Tests keep their own shared_ptr to the
// hook, so they can still read the count after the call.
struct CountingHook final : RequestHook {
  mutable std::atomic<int> calls{0};
  void operator()(std::string_view, const nlohmann::json&) const override { ++calls; }
};

TEST(OpenAIResponses, StreamIsRefusedWithoutARequest) {
  auto hook = std::make_shared<CountingHook>();
  OpenAIResponsesConfig config;
  config.base_url = "http://127.0.0.1:1/v1";  // nothing listens there: a request would fail differently
  config.model = "gpt-4.1";
  config.on_request = hook;
  auto model = OpenAIResponses::create(config);
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->name(), "gpt-4.1");
  auto s = (*model)->stream({core::Message::user("hi")}, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "provider error: OpenAIResponses streaming not yet implemented; use invoke() or OpenAIChat::stream");
  // Zero calls shows that the refusal comes before a request is built.
  EXPECT_EQ(hook->calls, 0);
}

TEST(OpenAIChat, CancelledTokenEndsTheCall) {
  auto hook = std::make_shared<CountingHook>();
  OpenAIChatConfig config;
  config.base_url = "http://127.0.0.1:1/v1";
  config.model = "m";
  config.on_request = hook;
  auto model = OpenAIChat::create(config);
  ASSERT_TRUE(model);
  rt::CancelSource source;
  // Cancelled before invoke starts, so the outcome does not depend on timing: the error must be
  // Cancelled and not a connection failure.
  source.cancel();
  auto r = (*model)->invoke({core::Message::user("hi")}, {}, source.token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::Error::Kind::Cancelled);
  EXPECT_EQ(hook->calls, 1);  // the hook sees every request that is built
}

}  // namespace
}  // namespace corvane::providers::openai
