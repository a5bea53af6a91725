// The Bedrock chat models over HTTP against the scripted fake: the Converse stream (which has no
// Python face), its refusals, and what every request carries. Signatures themselves are checked
// against botocore from pytest (tests/python/test_bedrock_chat.py).
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "net/event_stream_frames.hpp"
#include "net/fake_process.hpp"
#include "providers/bedrock/chat.hpp"

namespace corvane::providers::bedrock {
namespace {

using nlohmann::json;

struct CountingHook final : RequestHook {
  mutable std::atomic<int> calls{0};
  void operator()(std::string_view, const json&) const override { ++calls; }
};

std::string event(const std::string& type, const std::string& payload) {
  return testing::es_message(testing::es_string_header(":event-type", type) +
                                 testing::es_string_header(":message-type", "event"),
                             payload);
}

class BedrockModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeProcess("scripted"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  std::shared_ptr<BedrockConverseChat> converse(RequestHookPtr hook = nullptr) {
    BedrockConfig c;
    c.access_key_id = "AKID";
    c.secret_access_key = "secret";
    c.session_token = "tok";
    c.region = "us-east-1";
    c.model_id = "meta.llama3:0";
    c.endpoint_override = fake_->url("/prefix/");
    c.on_request = std::move(hook);
    auto m = BedrockConverseChat::create(std::move(c));
    EXPECT_TRUE(m);
    return *m;
  }

  // Items of a stream rendered as text: "D:..", "T:index:id:args", "E:..", "done:text|finish|total".
  static std::vector<std::string> drain(core::EventStream& s) {
    std::vector<std::string> out;
    while (auto item = s.next({})) {
      if (!*item) {
        out.push_back("E:" + item->error().to_string());
        continue;
      }
      if (auto* d = std::get_if<core::StreamDelta>(&**item)) out.push_back("D:" + d->text);
      if (auto* t = std::get_if<core::StreamToolCallDelta>(&**item))
        out.push_back("T:" + std::to_string(t->index) + ":" + t->id.value_or("-") + ":" + t->arguments_delta.value_or("-"));
      if (auto* d = std::get_if<core::StreamDone>(&**item))
        out.push_back("done:" + core::message_text(d->response.message) + "|" +
                      std::string(core::finish_reason_text(d->response.finish_reason)) + "|" +
                      std::to_string(d->response.usage.total));
    }
    return out;
  }

  static void script_frames(const std::string& raw, std::size_t split) {
    json chunks = json::array();
    for (std::size_t i = 0; i < raw.size(); i += split) chunks.push_back(testing::base64_text(raw.substr(i, split)));
    fake_->script(json::array({{{"status", 200}, {"chunks_b64", chunks}}}).dump());
  }

  static inline testing::FakeProcess* fake_ = nullptr;
};

TEST_F(BedrockModels, ConverseStream) {
  const std::string raw =
      event("messageStart", R"({"role":"assistant"})") +
      event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})") +
      event("contentBlockStart", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t","name":"f"}}})") +
      event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"a\":"}}})") +
      event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"1}"}}})") +
      event("contentBlockStop", R"({"contentBlockIndex":1})") + event("messageStop", R"({"stopReason":"tool_use"})") +
      event("metadata", R"({"usage":{"inputTokens":2,"outputTokens":3,"totalTokens":7}})");
  auto hook = std::make_shared<CountingHook>();
  for (std::size_t split : {std::size_t(5), raw.size()}) {
    fake_->reset();
    script_frames(raw, split);
    auto s = converse(hook)->stream({core::Message::user("hi")}, {}, {});
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(drain(**s), (std::vector<std::string>{"D:Hi", "T:1:t:-", "T:1:-:{\"a\":", "T:1:-:1}", "done:Hi|toolcalls|7"}));
    json reqs = json::parse(fake_->requests());
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/prefix/model/meta.llama3%3A0/converse-stream");
    bool token = false, auth = false;
    for (const auto& h : reqs[0]["headers"]) {
      if (h[0] == "x-amz-security-token") token = h[1] == "tok";
      if (h[0] == "authorization")
        auth = h[1].get<std::string>().find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                                            "x-amz-security-token, ") != std::string::npos;
    }
    EXPECT_TRUE(token && auth);
  }
  EXPECT_EQ(hook->calls, 2);
}

TEST_F(BedrockModels, ConverseStreamFailures) {
  fake_->script(R"([{"status": 429, "body": "{\"message\":\"slow\"}"}])");
  auto s = converse()->stream({core::Message::user("hi")}, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), R"(provider error: bedrock converse stream 429 Too Many Requests: {"message":"slow"})");

  const std::string exception = testing::es_message(
      testing::es_string_header(":message-type", "exception") + testing::es_string_header(":event-type", "throttlingException"),
      R"({"message":"slow down"})");
  script_frames(event("contentBlockDelta", R"({"delta":{"text":"a"}})") + exception + event("metadata", "{}"), 1000);
  s = converse()->stream({core::Message::user("hi")}, {}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(drain(**s), (std::vector<std::string>{
                            "D:a", R"(E:provider error: bedrock converse stream throttlingException: {"message":"slow down"})"}));

  // A body cut inside a message, or one that ends before "messageStop", was cut off: no Done.
  const std::string whole = event("contentBlockDelta", R"({"delta":{"text":"b"}})");
  const std::string stop = event("messageStop", R"({"stopReason":"end_turn"})");
  for (const std::string& body : {whole + stop + whole.substr(0, 20), whole}) {
    script_frames(body, 1000);
    s = converse()->stream({core::Message::user("hi")}, {}, {});
    ASSERT_TRUE(s);
    EXPECT_EQ(drain(**s), (std::vector<std::string>{"D:b", "E:provider error: stream ended before the reply finished"}));
  }

  // The body breaks off after the head.
  fake_->script(R"([{"status": 200, "chunks": ["x"], "fault": "reset"}])");
  s = converse()->stream({core::Message::user("hi")}, {}, {});
  ASSERT_TRUE(s);
  auto items = drain(**s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].starts_with("E:provider error: stream chunk: ")) << items[0];
}

TEST_F(BedrockModels, UnusableEndpointIsASendError) {
  BedrockConfig c;
  c.region = "us-east-1";
  c.model_id = "m";
  c.endpoint_override = "no-scheme-here";
  auto m = BedrockChat::create(c);
  ASSERT_TRUE(m);
  auto r = (*m)->invoke({core::Message::user("hi")}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("provider error: send: ")) << r.error().to_string();
}

}  // namespace
}  // namespace corvane::providers::bedrock
