// Fallback wrappers: try the inner objects one after another, in list order, moving on only after
// a transient failure (or after any failure with fall_through_on_all). The error returned is that
// of the inner object at which the walk stopped.
#pragma once

#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::resilience {

// Name "fallback". `stream` uses inner #0 only, with no failover. `inners` must not be empty.
class FallbackChatModel final : public core::ChatModel {
public:
    explicit FallbackChatModel(std::vector<core::ChatModelPtr> inners, bool fall_through_on_all = false)
        : inners_(std::move(inners)), fall_through_on_all_(fall_through_on_all) {}

    std::string_view name() const override { return "fallback"; }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    std::vector<core::ChatModelPtr> inners_;
    bool fall_through_on_all_;
};

// Name "fallback(a, b, ...)", width of inner #0, both fixed at construction.
class FallbackEmbeddings final : public core::Embeddings {
public:
    // Fails on an empty list or unequal widths.
    static core::Result<std::shared_ptr<FallbackEmbeddings>> create(std::vector<core::EmbeddingsPtr> inners,
                                                                    bool fall_through_on_all = false);

    std::string_view name() const override { return name_; }
    std::size_t dimensions() const override { return dimensions_; }
    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
    // The whole list goes to one inner at a time.
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) override;

    FallbackEmbeddings(std::vector<core::EmbeddingsPtr> inners, std::string name, std::size_t dimensions,
                       bool fall_through_on_all)
        : inners_(std::move(inners)), name_(std::move(name)), dimensions_(dimensions),
          fall_through_on_all_(fall_through_on_all) {}

private:
    std::vector<core::EmbeddingsPtr> inners_;
    std::string name_;
    std::size_t dimensions_;
    bool fall_through_on_all_;
};

}  // namespace corvane::resilience
