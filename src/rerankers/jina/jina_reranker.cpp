/*
 * Supplies the Jina request shape and turns a Jina config into a hosted reranker with truncation
 * left unset.
 */
#include "rerankers/jina/jina_reranker.hpp"

namespace corvane::rerankers {

const ServiceShape& jina_shape() {
  // Static, because the reranker stores only a reference to the shape.
  static const ServiceShape shape{"/rerank", "top_n", "results", "jina rerank", "jina"};
  return shape;
}

core::Result<std::shared_ptr<HostedReranker>> make_jina_reranker(JinaRerankerConfig c) {
  return HostedReranker::create(jina_shape(),
                                {std::move(c.api_key), std::move(c.base_url), std::move(c.model), c.timeout, std::nullopt});
}

}  // namespace corvane::rerankers
