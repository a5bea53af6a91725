// Rate-limiting wrappers: every call that reaches the inner object (an invoke, the opening of a
// stream, an embed_query, an embed_documents whatever its length) first takes one token from the
// wrapper's own bucket. Errors of the inner object pass unchanged; a spent token is not returned.
#pragma once

#include <memory>

#include "core/interfaces.hpp"
#include "resilience/token_bucket.hpp"

namespace corvane::resilience {

class RateLimitedChat final : public core::ChatModel {
public:
    // Fails when the bucket settings are refused (see TokenBucket::create).
    static core::Result<std::shared_ptr<RateLimitedChat>> create(core::ChatModelPtr inner, double rate_per_sec,
                                                                 double capacity);

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    // One token when the stream is opened; its events are not paced.
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

    RateLimitedChat(core::ChatModelPtr inner, std::unique_ptr<TokenBucket> bucket)
        : inner_(std::move(inner)), bucket_(std::move(bucket)) {}

private:
    core::ChatModelPtr inner_;
    std::unique_ptr<TokenBucket> bucket_;
};

class RateLimitedEmbeddings final : public core::Embeddings {
public:
    static core::Result<std::shared_ptr<RateLimitedEmbeddings>> create(core::EmbeddingsPtr inner, double rate_per_sec,
                                                                       double capacity);

    std::string_view name() const override { return inner_->name(); }
    std::size_t dimensions() const override { return inner_->dimensions(); }
    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) override;

    RateLimitedEmbeddings(core::EmbeddingsPtr inner, std::unique_ptr<TokenBucket> bucket)
        : inner_(std::move(inner)), bucket_(std::move(bucket)) {}

private:
    core::EmbeddingsPtr inner_;
    std::unique_ptr<TokenBucket> bucket_;
};

// The bucket of the Python wrappers: rate = requests_per_minute / 60, capacity = burst (or
// requests_per_minute without one), raised to 1.
double rate_from_rpm(std::uint32_t requests_per_minute) noexcept;
double capacity_from_burst(std::uint32_t requests_per_minute, std::optional<std::uint32_t> burst) noexcept;

}  // namespace corvane::resilience
