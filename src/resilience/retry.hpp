// Retrying wrappers: call the inner model or embedder again, after a growing pause, while it fails
// with a transient error (see is_transient). Streams are never retried.
#pragma once

#include <cstdint>
#include <optional>

#include "core/interfaces.hpp"
#include "resilience/durations.hpp"

namespace corvane::resilience {

// No defaults and no validation: 0, inverted delays and any factor are taken as given.
struct RetryPolicy {
    std::uint64_t max_times = 0;  // retries per call; the inner object is called at most max_times + 1 times
    Duration min_delay{};         // the first pause
    Duration max_delay{};         // ceiling of the un-jittered pause (the first one is never clamped)
    float factor = 0;             // growth per retry, applied in single-precision seconds
    bool jitter = false;          // add base × U[0, 1) to each pause
};

// The un-jittered pause before the next retry: min_delay for the first (previous = nullopt);
// after that the previous base times factor while it is below max_delay (a negative, NaN or
// unrepresentable product is the largest duration), clamped to max_delay.
Duration next_base_pause(const RetryPolicy& policy, std::optional<Duration> previous) noexcept;

// base + base × fraction (fraction in [0, 1)), saturating.
Duration jittered_pause(Duration base, double fraction) noexcept;

class RetryingChat final : public core::ChatModel {
public:
    RetryingChat(core::ChatModelPtr inner, RetryPolicy policy) : inner_(std::move(inner)), policy_(policy) {}

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    core::ChatModelPtr inner_;
    RetryPolicy policy_;
};

class RetryingEmbeddings final : public core::Embeddings {
public:
    RetryingEmbeddings(core::EmbeddingsPtr inner, RetryPolicy policy) : inner_(std::move(inner)), policy_(policy) {}

    std::string_view name() const override { return inner_->name(); }
    std::size_t dimensions() const override { return inner_->dimensions(); }
    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
    // The list is retried as a whole, never split.
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) override;

private:
    core::EmbeddingsPtr inner_;
    RetryPolicy policy_;
};

}  // namespace corvane::resilience
