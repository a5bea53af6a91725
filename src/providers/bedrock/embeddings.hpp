// Bedrock embeddings over InvokeModel in two wire formats: Titan (one text per request; documents
// fan out with a bound on requests in flight) and Cohere on Bedrock (a whole batch per request).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/interfaces.hpp"
#include "net/http.hpp"
#include "providers/bedrock/config.hpp"

namespace corvane::providers::bedrock {

enum class BedrockEmbedFormat { Titan, Cohere };

struct BedrockEmbeddingsConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string region;
  std::string model_id;
  std::string cohere_input_type_document = "search_document";
  std::string cohere_input_type_query = "search_query";
  std::optional<std::string> endpoint_override;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::uint64_t dimensions = 0;      // reported; also sent in Titan bodies
  std::uint64_t max_concurrency = 8;  // Titan requests in flight per embed_documents; below 1 counts as 1
  BedrockEmbedFormat format = BedrockEmbedFormat::Titan;
  bool normalize = true;  // sent in Titan bodies
};

// The format a model id implies: Cohere when it starts with "cohere." in any letter case.
BedrockEmbedFormat detect_embed_format(std::string_view model_id) noexcept;

// Wire format, apart from I/O.
nlohmann::json titan_embed_body(std::string_view text, std::uint64_t dimensions, bool normalize);
core::Result<core::Vector> parse_titan_reply(const nlohmann::json& reply);
nlohmann::json cohere_bedrock_embed_body(const std::vector<std::string>& texts, std::string_view input_type);
core::Result<std::vector<core::Vector>> parse_cohere_bedrock_reply(const nlohmann::json& reply);

class BedrockEmbeddings final : public core::Embeddings, public std::enable_shared_from_this<BedrockEmbeddings> {
 public:
  static core::Result<std::shared_ptr<BedrockEmbeddings>> create(BedrockEmbeddingsConfig config);

  std::string_view name() const override { return config_.model_id; }
  std::size_t dimensions() const override { return static_cast<std::size_t>(config_.dimensions); }
  core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                          const rt::CancelToken& token) override;

 private:
  BedrockEmbeddings(BedrockEmbeddingsConfig config, net::HttpClient client);
  core::Result<nlohmann::json> request(const nlohmann::json& body, const rt::CancelToken& token) const;
  core::Result<core::Vector> titan_embed(std::string_view text, const rt::CancelToken& token) const;
  core::Result<std::vector<core::Vector>> cohere_embed(std::vector<std::string> texts, std::string_view input_type,
                                                      const rt::CancelToken& token) const;

  BedrockEmbeddingsConfig config_;
  SignedRequester requester_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::bedrock
