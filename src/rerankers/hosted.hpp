// The hosted rerank services (Cohere, Jina, Voyage) share one exchange: the contents go out with
// the query, (index, relevance_score) hits come back and select copies of the input documents in
// the service's order. A `ServiceShape` holds every point where the services differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "rerankers/reranker.hpp"

namespace corvane::rerankers {

struct ServiceShape {
  const char* path;          // after the trimmed base URL
  const char* count_member;  // "top_n" or "top_k"
  const char* hits_member;   // "results" or "data"
  const char* status_prefix; // "cohere" -> "cohere {status}: {body}"
  const char* name;          // "cohere" -> "cohere send: {}", "cohere decode: {}"
};

// One entry of a service's answer: a position in the documents sent, and its relevance.
struct RerankHit {
  std::uint64_t index;
  float score;
};

struct HostedConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::chrono::nanoseconds timeout;
  std::optional<bool> truncation;  // sent as "truncation" after the count when set
};

class HostedReranker : public Reranker {
 public:
  // Builds the HTTP client; "http build: {}" when it cannot be built.
  static core::Result<std::shared_ptr<HostedReranker>> create(const ServiceShape& shape, HostedConfig config);

  // The service's picks in its order; a hit naming no candidate is skipped, a repeated one repeats.
  core::Result<std::vector<core::Document>> rerank(std::string_view query, std::vector<core::Document> docs,
                                                   std::size_t top_k, const rt::CancelToken& token) override;
  // As `rerank`, but a candidate the service names again is skipped (its first hit counts), and at
  // most `top_k` come back.
  core::Result<std::vector<core::Document>> rerank_distinct(std::string_view query, std::vector<core::Document> docs,
                                                            std::size_t top_k, const rt::CancelToken& token) override;

  // The request body and URL of one call (exposed for tests).
  std::string request_body(std::string_view query, const std::vector<core::Document>& docs, std::size_t top_k) const;
  std::string url() const;

  HostedReranker(const ServiceShape& shape, HostedConfig config, net::HttpClient client)
      : shape_(shape), config_(std::move(config)), client_(std::move(client)) {}

 private:
  using Hit = RerankHit;
  // One exchange: the (index, relevance_score) pairs of the reply, in its order.
  core::Result<std::vector<Hit>> hits(std::string_view query, const std::vector<core::Document>& docs,
                                      std::size_t top_k, const rt::CancelToken& token);
  // Copies of the candidates the hits name, with the service's scores; `distinct` drops repeats and
  // stops at top_k.
  core::Result<std::vector<core::Document>> answer(std::string_view query, std::vector<core::Document> docs,
                                                   std::size_t top_k, bool distinct, const rt::CancelToken& token);

  const ServiceShape& shape_;
  HostedConfig config_;
  net::HttpClient client_;
};

}  // namespace corvane::rerankers
