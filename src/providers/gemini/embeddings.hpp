// Gemini embeddings (public API, batchEmbedContents): every call, for one text or many, is one
// batch request carrying the call's task type with each text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::providers::gemini {

struct GeminiEmbeddingsConfig {
  std::optional<uint64_t> output_dimensionality;  // sent with every text when present
  std::string api_key;                            // the "key" query parameter
  std::string base_url;                           // trailing "/" characters are removed before use
  std::string model;                              // with or without the leading "models/"
  std::optional<std::string> task_type_document;  // sent with the texts of embed_documents
  std::optional<std::string> task_type_query;     // sent with the text of embed_query
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  uint64_t dimensions = 0;  // what `dimensions()` reports; never compared with the vectors
};

class GeminiEmbeddings final : public core::Embeddings {
 public:
  static core::Result<std::shared_ptr<GeminiEmbeddings>> create(GeminiEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  std::size_t dimensions() const override { return static_cast<std::size_t>(config_.dimensions); }
  // The last vector of a one-text request; "embed_query: empty result" when there is none.
  core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
  // One request for all texts (none for an empty list); the vectors in the order the reply lists them.
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                          const rt::CancelToken& token) override;

 private:
  GeminiEmbeddings(GeminiEmbeddingsConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  core::Result<std::vector<core::Vector>> request(const std::vector<std::string>& texts,
                                                  const std::optional<std::string>& task_type,
                                                  const rt::CancelToken& token);

  GeminiEmbeddingsConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::gemini
