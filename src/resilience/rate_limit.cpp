/*
 * Puts a token bucket in front of a chat model or an embedder. Each request method waits on the
 * wrapper's bucket and forwards its arguments only once that succeeds, so an interrupted wait
 * never reaches the inner object. The factories build the bucket first and pass on its error, so
 * no wrapper is made from refused settings.
 */
#include "resilience/rate_limit.hpp"

#include <algorithm>

#include "resilience/transient.hpp"

namespace corvane::resilience {

core::Result<std::shared_ptr<RateLimitedChat>> RateLimitedChat::create(core::ChatModelPtr inner, double rate_per_sec,
                                                                       double capacity) {
    auto bucket = TokenBucket::create(rate_per_sec, capacity);
    if (!bucket) return core::fail(std::move(bucket.error()));
    return std::make_shared<RateLimitedChat>(std::move(inner), std::move(*bucket));
}

core::Result<core::ChatResponse> RateLimitedChat::invoke(std::vector<core::Message> messages,
                                                         const core::ChatOptions& options,
                                                         const rt::CancelToken& token) {
    // The wait runs under the caller's cancel token; any status but ok becomes the error returned,
    // in place of a model reply.
    if (rt::Status s = bucket_->acquire(token); s != rt::Status::ok) return core::fail(wait_ended(s));
    return inner_->invoke(std::move(messages), options, token);
}

core::Result<core::EventStreamPtr> RateLimitedChat::stream(std::vector<core::Message> messages,
                                                           const core::ChatOptions& options,
                                                           const rt::CancelToken& token) {
    if (rt::Status s = bucket_->acquire(token); s != rt::Status::ok) return core::fail(wait_ended(s));
    return inner_->stream(std::move(messages), options, token);
}

core::Result<std::shared_ptr<RateLimitedEmbeddings>> RateLimitedEmbeddings::create(core::EmbeddingsPtr inner,
                                                                                   double rate_per_sec,
                                                                                   double capacity) {
    auto bucket = TokenBucket::create(rate_per_sec, capacity);
    if (!bucket) return core::fail(std::move(bucket.error()));
    return std::make_shared<RateLimitedEmbeddings>(std::move(inner), std::move(*bucket));
}

core::Result<core::Vector> RateLimitedEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
    if (rt::Status s = bucket_->acquire(token); s != rt::Status::ok) return core::fail(wait_ended(s));
    return inner_->embed_query(text, token);
}

core::Result<std::vector<core::Vector>> RateLimitedEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                               const rt::CancelToken& token) {
    if (rt::Status s = bucket_->acquire(token); s != rt::Status::ok) return core::fail(wait_ended(s));
    return inner_->embed_documents(texts, token);
}

// 90 requests a minute give 1.5 tokens a second, and 0 gives 0.0.
double rate_from_rpm(std::uint32_t requests_per_minute) noexcept { return double(requests_per_minute) / 60.0; }

double capacity_from_burst(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst) noexcept {
    // A given burst wins even when it exceeds the per-minute figure: 60 with no burst gives 60.0,
    // 60 with burst 5 gives 5.0. Burst 0 gives 1.0, because a call takes a whole token and a
    // smaller bucket could never hold one. The explicit template argument is needed, as the
    // literal 1 is an int and deduction would fail.
    return double(std::max<std::uint32_t>(burst.value_or(requests_per_minute), 1));
}

}  // namespace corvane::resilience
