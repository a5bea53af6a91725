// Cohere rerank, API version 2: POST {base}/v2/rerank, hits under "results".
#pragma once

#include "rerankers/hosted.hpp"

namespace corvane::rerankers {

struct CohereRerankerConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::chrono::nanoseconds timeout;
};

const ServiceShape& cohere_shape();
core::Result<std::shared_ptr<HostedReranker>> make_cohere_reranker(CohereRerankerConfig config);

}  // namespace corvane::rerankers
