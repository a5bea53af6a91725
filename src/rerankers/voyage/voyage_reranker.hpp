// Voyage rerank: POST {base}/rerank with "top_k" and "truncation", hits under "data".
#pragma once

#include "rerankers/hosted.hpp"

namespace corvane::rerankers {

struct VoyageRerankerConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::chrono::nanoseconds timeout;
  bool truncation;
};

const ServiceShape& voyage_shape();
core::Result<std::shared_ptr<HostedReranker>> make_voyage_reranker(VoyageRerankerConfig config);

}  // namespace corvane::rerankers
