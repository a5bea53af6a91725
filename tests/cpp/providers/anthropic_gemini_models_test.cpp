// The Anthropic and Gemini models' diagnostics: one debug event per invoke and per embedding batch
// (none for streams), and no credential in any event or error text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/trace.hpp"
#include "providers/anthropic/chat.hpp"
#include "providers/gemini/chat.hpp"
#include "providers/gemini/embeddings.hpp"

namespace corvane::providers {
namespace {

namespace trace = core::trace;

// Nothing listens on port 1, so every request fails at once with "send: ".
constexpr const char* kNowhere = "http://127.0.0.1:1";

struct Recorder : trace::Subscriber {
  trace::Level max_level() const noexcept override { return trace::Level::Trace; }
  void event(const trace::Event& e) override {
    std::string line = std::string(e.target) + " " + std::string(e.message);
    for (const auto& f : e.fields) {
      line += " " + std::string(f.name) + "=";
      if (const auto* s = std::get_if<std::string_view>(&f.value)) line += std::string(*s);
      if (const auto* u = std::get_if<uint64_t>(&f.value)) line += std::to_string(*u);
    }
    log.push_back(line);
  }
  std::vector<std::string> log;
};

std::vector<core::Message> hello() { return {core::Message::user("hi")}; }

TEST(ProviderDiagnostics, InvokeAndEmbedEmitOneDebugEventStreamsNone) {
  auto rec = std::make_shared<Recorder>();
  trace::ScopedSubscriber scope(rec);
  std::vector<std::string> errors;

  anthropic::AnthropicConfig ac;
  ac.api_key = "sk-ant-secret";
  ac.base_url = kNowhere;
  ac.model = "claude-x";
  auto claude = anthropic::AnthropicChat::create(ac);
  ASSERT_TRUE(claude.has_value());
  errors.push_back((*claude)->invoke(hello(), {}, {}).error().to_string());
  errors.push_back((*claude)->stream(hello(), {}, {}).error().to_string());

  gemini::GeminiConfig gc;
  gc.api_key = "gm-secret";
  gc.base_url = kNowhere;
  gc.model = "gemini-x";
  auto public_api = gemini::GeminiChat::create(gc);
  ASSERT_TRUE(public_api.has_value());
  errors.push_back((*public_api)->invoke(hello(), {}, {}).error().to_string());
  errors.push_back((*public_api)->stream(hello(), {}, {}).error().to_string());
  gc.vertex = gemini::VertexConfig{"proj", "loc", "ya29-secret", false};
  auto vertex = gemini::GeminiChat::create(gc);
  ASSERT_TRUE(vertex.has_value());
  errors.push_back((*vertex)->invoke(hello(), {}, {}).error().to_string());

  gemini::GeminiEmbeddingsConfig ec;
  ec.api_key = "gm-secret";
  ec.base_url = kNowhere;
  ec.model = "text-embedding-004";
  auto emb = gemini::GeminiEmbeddings::create(ec);
  ASSERT_TRUE(emb.has_value());
  std::vector<std::string> texts{"a", "b", "c"};
  errors.push_back((*emb)->embed_documents(texts, {}).error().to_string());

  EXPECT_EQ(rec->log, (std::vector<std::string>{
                          "corvane_providers_anthropic anthropic invoke model=claude-x",
                          "corvane_providers_gemini gemini invoke model=gemini-x",
                          "corvane_providers_gemini gemini invoke model=gemini-x",
                          "corvane_providers_gemini gemini embed batch model=text-embedding-004 n=3",
                      }));
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("provider error: send: ")) << e;
    for (const char* secret : {"sk-ant-secret", "gm-secret", "ya29-secret"}) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace corvane::providers
