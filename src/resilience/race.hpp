// Race wrappers: the same request to every inner object at once; the first success wins and the
// others are cancelled (their HTTP transfers are dropped at once). A race over one inner object
// calls it directly: its result or error passes unchanged, and no task is started.
#pragma once

#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::resilience {

// Name "race". `stream` uses inner #0 only. `inners` must not be empty (checked by the caller).
class RaceChatModel final : public core::ChatModel {
public:
    explicit RaceChatModel(std::vector<core::ChatModelPtr> inners);

    std::string_view name() const override { return "race"; }
    // When every inner fails: Other "RaceChatModel: all {n} inners failed:\n  - {text}\n  - ...",
    // the failures in the order they arrived.
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    std::vector<core::ChatModelPtr> inners_;
};

// Name "race(a, b, ...)", width of inner #0, both fixed at construction.
class RaceEmbeddings final : public core::Embeddings {
public:
    // Fails (as a programming error of the caller) on an empty list or unequal widths.
    static core::Result<std::shared_ptr<RaceEmbeddings>> create(std::vector<core::EmbeddingsPtr> inners);

    std::string_view name() const override { return name_; }
    std::size_t dimensions() const override { return dimensions_; }
    core::Result<core::Vector> embed_query(std::string_view text, const rt::CancelToken& token) override;
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) override;

    RaceEmbeddings(std::vector<core::EmbeddingsPtr> inners, std::string name, std::size_t dimensions)
        : inners_(std::move(inners)), name_(std::move(name)), dimensions_(dimensions) {}

private:
    std::vector<core::EmbeddingsPtr> inners_;
    std::string name_;
    std::size_t dimensions_;
};

// Checks shared by the race and fallback embeddings: a non-empty list of one width. Returns
// "{prefix}({names})" for the name, or the error with the caller's texts.
core::Result<std::string> combined_embeddings_name(const std::vector<core::EmbeddingsPtr>& inners,
                                                   std::string_view prefix, std::string_view empty_text,
                                                   std::string_view mismatch_format);

}  // namespace corvane::resilience
