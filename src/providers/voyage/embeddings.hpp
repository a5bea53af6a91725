// Voyage embeddings ("/embeddings"): an optional input type per request (documents and queries
// apart). One request per call.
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

namespace corvane::providers::voyage {

// Has no trailing slash, since the appended path starts with one.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.voyageai.com/v1";

// base_url starts empty and create() does not fill it in, so the caller has to set it, for example
// to kDefaultBaseUrl.
struct VoyageEmbeddingsConfig {
  std::string api_key;
  std::string base_url;  // includes the version path; "/embeddings" is appended
  std::string model;
  std::optional<std::string> input_type_document;  // absent: no "input_type" key
  // Independent of the document type: either one may be absent while the other is sent.
  std::optional<std::string> input_type_query;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::uint64_t dimensions = 0;  // reported only, never sent
};

nlohmann::json voyage_embed_body(std::string_view model, const std::vector<std::string>& texts,
                                 const std::optional<std::string>& input_type);

class VoyageEmbeddings final : public core::Embeddings {
 public:
  // The constructor is private, so instances come from here, and a client that fails to build
  // gives an error in place of an object.
  static core::Result<std::shared_ptr<VoyageEmbeddings>> create(VoyageEmbeddingsConfig config);

  // The view points into config_ and must not outlive this object.
  std::string_view name() const override { return config_.model; }
  std::size_t dimensions() const override { return static_cast<std::size_t>(config_.dimensions); }
  // No row is an error, and so is more than one.
  core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
  // An empty span gives an empty list without a request.
  core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                          const rt::CancelToken& token) override;

 private:
  VoyageEmbeddings(VoyageEmbeddingsConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  core::Result<std::vector<core::Vector>> request(std::vector<std::string> texts, const std::optional<std::string>& input_type,
                                                  const rt::CancelToken& token) const;

  VoyageEmbeddingsConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::providers::voyage
