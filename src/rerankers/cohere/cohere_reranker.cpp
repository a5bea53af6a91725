/*
 * Fits the shared hosted reranker to Cohere by supplying its path, member names and settings.
 */
#include "rerankers/cohere/cohere_reranker.hpp"

namespace corvane::rerankers {

const ServiceShape& cohere_shape() {
  static const ServiceShape shape{"/v2/rerank", "top_n", "results", "cohere", "cohere"};
  return shape;
}

core::Result<std::shared_ptr<HostedReranker>> make_cohere_reranker(CohereRerankerConfig c) {
  // The nullopt is truncation, which request_body then omits.
  return HostedReranker::create(cohere_shape(),
                                {std::move(c.api_key), std::move(c.base_url), std::move(c.model), c.timeout, std::nullopt});
}

}  // namespace corvane::rerankers
