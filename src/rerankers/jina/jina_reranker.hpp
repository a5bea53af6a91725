// Jina rerank: POST {base}/rerank, hits under "results".
#pragma once

#include "rerankers/hosted.hpp"

namespace corvane::rerankers {

struct JinaRerankerConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::chrono::nanoseconds timeout;
};

const ServiceShape& jina_shape();
core::Result<std::shared_ptr<HostedReranker>> make_jina_reranker(JinaRerankerConfig config);

}  // namespace corvane::rerankers
