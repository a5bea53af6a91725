// OpenAI embeddings (also every server with the same /embeddings endpoint): one request per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::providers::openai {

struct OpenAIEmbeddingsConfig {
  std::string api_key;
  std::string base_url;  // "/embeddings" is appended as is
  std::string model;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  uint64_t dimensions = 0;                    // what `dimensions()` reports; never sent
  std::optional<uint64_t> override_dimensions;  // sent as "dimensions" when present
};

class OpenAIEmbeddings final : public core::Embeddings {
 public:
  static core::Result<std::shared_ptr<OpenAIEmbeddings>> create(OpenAIEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  std::size_t dimensions() const override { return static_cast<std::size_t>(config_.dimensions); }
  // The last vector of a one-text request; "embed_query: empty result" when there is none.
  core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
  // One request for all texts (none for an empty list); the vectors in the order the reply lists them.
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                          const rt::CancelToken& token) override;

 private:
  OpenAIEmbeddings(OpenAIEmbeddingsConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  core::Result<std::vector<core::Vector>> request(std::vector<std::string> texts, const rt::CancelToken& token);

  OpenAIEmbeddingsConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::openai
