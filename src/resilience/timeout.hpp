// Timeout wrappers: a deadline on each call, counted from its start. The inner call runs under a
// child token that ends at the deadline, so an HTTP transfer in flight is dropped at once; the
// call then fails with Timeout ("request timed out"). Streams pass through without a deadline.
#pragma once

#include "core/interfaces.hpp"
#include "resilience/durations.hpp"

namespace corvane::resilience {

class TimeoutChat final : public core::ChatModel {
public:
    TimeoutChat(core::ChatModelPtr inner, Duration timeout) : inner_(std::move(inner)), timeout_(timeout) {}

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    core::ChatModelPtr inner_;
    Duration timeout_;
};

class TimeoutEmbeddings final : public core::Embeddings {
public:
    TimeoutEmbeddings(core::EmbeddingsPtr inner, Duration timeout) : inner_(std::move(inner)), timeout_(timeout) {}

    std::string_view name() const override { return inner_->name(); }
    std::size_t dimensions() const override { return inner_->dimensions(); }
    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
    // One deadline for the whole list.
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) override;

private:
    core::EmbeddingsPtr inner_;
    Duration timeout_;
};

}  // namespace corvane::resilience
