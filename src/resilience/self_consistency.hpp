// Self-consistency: the same question `samples` times at a fixed temperature, concurrently; the
// answer most samples agree on (by the voter) is returned with the usage of every successful sample
// summed. Streams are forwarded unchanged, with the caller's options.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace corvane::resilience {

// Picks the winning response among the successful ones (in sample order); nothing or an index past
// the end means the first. Called from runtime threads, possibly by several calls at once.
using Voter = std::function<std::optional<std::size_t>(const std::vector<core::ChatResponse>&)>;

// The normalised text of an answer: trimmed, fully lower-cased (Unicode, final sigma included),
// runs of White_Space collapsed to one ASCII space.
std::string normalise_answer(std::string_view text);

// The first response whose normalised text is the most common one; nothing for an empty list.
// Between equally common texts, the one met first wins.
std::optional<std::size_t> default_voter(const std::vector<core::ChatResponse>& responses);

// The position of the first vote for the most common text (an absent vote counts for none); nothing
// when every vote is absent. Between equally common texts, the one met first wins.
std::optional<std::size_t> first_of_most_common(std::span<const std::optional<std::string>> votes);

class SelfConsistencyChatModel final : public core::ChatModel {
public:
    // No voter: default_voter.
    SelfConsistencyChatModel(core::ChatModelPtr inner, std::uint64_t samples, float temperature,
                             std::shared_ptr<const Voter> voter = nullptr);

    std::string_view name() const override { return inner_->name(); }
    // Every sample failed: the first sample's error; no samples at all: Other
    // "SelfConsistencyChatModel: all samples failed".
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

private:
    core::ChatModelPtr inner_;
    std::shared_ptr<const Voter> voter_;
    std::uint64_t samples_;
    float temperature_;
};

}  // namespace corvane::resilience
