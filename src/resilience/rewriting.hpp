// Wrappers that rewrite the outgoing message list: PII scrubbing and prompt-cache marking. Each
// call works on its own copy of the messages; neither adds an error of its own.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/interfaces.hpp"
#include "text/pii.hpp"

namespace corvane::resilience {

// Scrubs the text parts of user messages (and of system messages with scrub_system) with a shared
// read-only scrubber; assistant and tool messages, image parts, tool calls, names and cache flags
// pass unchanged. With scrub_outputs, the text of an invoke's reply is scrubbed too (never a
// stream's).
class PiiScrubbingChat final : public core::ChatModel {
public:
    struct Settings {
        std::shared_ptr<const text::PiiScrubber> scrubber;  // null: the built-in detectors
        bool scrub_system = false;
        bool scrub_outputs = false;
    };

    PiiScrubbingChat(core::ChatModelPtr inner, Settings settings);

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

    std::vector<core::Message> scrub_messages(std::vector<core::Message> messages) const;

private:
    void scrub_parts(core::Message& m) const;

    core::ChatModelPtr inner_;
    Settings settings_;
};

// Sets (never clears) the cache flag on: the first system message (cache_system); the last user
// message when its text is longer than cache_last_user_if_over bytes; the messages at
// cache_indices (positions past the end ignored).
class PromptCachingChat final : public core::ChatModel {
public:
    struct Policy {
        bool cache_system = true;
        std::optional<std::uint64_t> cache_last_user_if_over;
        std::vector<std::uint64_t> cache_indices;
    };

    PromptCachingChat(core::ChatModelPtr inner, Policy policy) : inner_(std::move(inner)), policy_(std::move(policy)) {}

    std::string_view name() const override { return inner_->name(); }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message> messages, const core::ChatOptions& options,
                                            const rt::CancelToken& token) override;
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message> messages, const core::ChatOptions& options,
                                              const rt::CancelToken& token) override;

    std::vector<core::Message> mark_cache_breakpoints(std::vector<core::Message> messages) const;

private:
    core::ChatModelPtr inner_;
    Policy policy_;
};

}  // namespace corvane::resilience
