/*
 * Supplies the Voyage shape and builds a hosted reranker with truncation set either way, since an
 * optional holding false still counts as set.
 */
#include "rerankers/voyage/voyage_reranker.hpp"

namespace corvane::rerankers {

const ServiceShape& voyage_shape() {
  // Static, because the reranker stores only a reference.
  static const ServiceShape shape{"/rerank", "top_k", "data", "voyage rerank", "voyage"};
  return shape;
}

core::Result<std::shared_ptr<HostedReranker>> make_voyage_reranker(VoyageRerankerConfig c) {
  return HostedReranker::create(voyage_shape(), {std::move(c.api_key), std::move(c.base_url), std::move(c.model),
                                                 c.timeout, c.truncation});
}

}  // namespace corvane::rerankers
