// Cohere embeddings (the v2 "/v2/embed" endpoint): one request per call, with an input type for
// documents and one for queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::providers::cohere {

// Settings that create() moves into one CohereEmbeddings, whose methods only read them. The key,
// base URL and model have no default of their own and start as empty strings.
struct CohereEmbeddingsConfig {
  std::string api_key;
  std::string base_url;  // trailing "/" removed before "/v2/embed" is appended
  std::string model;
  // Sent as "input_type" with the texts of embed_documents; the next field is its counterpart for
  // embed_query.
  std::string input_type_document = "search_document";
  std::string input_type_query = "search_query";
  // build_client sets no timeout for a value of a century or more.
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::uint64_t dimensions = 0;  // reported only
};

nlohmann::json cohere_embed_body(std::string_view model, const std::vector<std::string>& texts,
                                 std::string_view input_type);
// The rows of "embeddings"."float", in reply order.
core::Result<std::vector<core::Vector>> parse_cohere_embed_reply(const nlohmann::json& reply);

// Keeps nothing between calls: both overrides read config_ and client_, and each call builds its
// own request.
class CohereEmbeddings final : public core::Embeddings {
 public:
  // The constructor is private, so a failed client build comes back as an error and no half-built
  // object exists.
  static core::Result<std::shared_ptr<CohereEmbeddings>> create(CohereEmbeddingsConfig config);

  std::string_view name() const override { return config_.model; }
  std::size_t dimensions() const override { return static_cast<std::size_t>(config_.dimensions); }
  core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
  // An empty list gives an empty result without a request.
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                          const rt::CancelToken& token) override;

 private:
  CohereEmbeddings(CohereEmbeddingsConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Does not compare the number of rows with the number of texts; both callers pass the result to
  // a helper.
  core::Result<std::vector<core::Vector>> request(std::vector<std::string> texts, std::string_view input_type,
                                                  const rt::CancelToken& token) const;

  CohereEmbeddingsConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::cohere
