/*
 * Edits the message list on its way to an inner chat model: one wrapper scrubs text, the other
 * sets cache flags. Both invoke and stream take the list by value, run it through a const helper
 * and move the result on. The scrubbing wrapper can also edit the reply of an invoke.
 */
#include "resilience/rewriting.hpp"

namespace corvane::resilience {

PiiScrubbingChat::PiiScrubbingChat(core::ChatModelPtr inner, Settings settings)
    : inner_(std::move(inner)), settings_(std::move(settings)) {
    // Filled in once here, so scrub_parts can dereference the pointer without a check.
    if (!settings_.scrubber) settings_.scrubber = std::make_shared<const text::PiiScrubber>();
}

void PiiScrubbingChat::scrub_parts(core::Message& m) const {
    // get_if gives null for a part of another kind, which is skipped; text is replaced in place,
    // so the order of parts is kept.
    for (core::ContentPart& part : m.content)
        if (auto* t = std::get_if<core::TextPart>(&part)) t->text = settings_.scrubber->scrub(t->text).text;
}

std::vector<core::Message> PiiScrubbingChat::scrub_messages(std::vector<core::Message> messages) const {
    for (core::Message& m : messages) {
        if (m.role == core::Role::User || (m.role == core::Role::System && settings_.scrub_system)) scrub_parts(m);
    }
    return messages;
}

core::Result<core::ChatResponse> PiiScrubbingChat::invoke(std::vector<core::Message> messages,
                                                          const core::ChatOptions& options,
                                                          const rt::CancelToken& token) {
    auto r = inner_->invoke(scrub_messages(std::move(messages)), options, token);
    // The result is tested first, as a failed one has no message. scrub_parts is called directly
    // because scrub_messages would pass over an assistant's reply.
    if (r && settings_.scrub_outputs) scrub_parts(r->message);
    return r;
}

core::Result<core::EventStreamPtr> PiiScrubbingChat::stream(std::vector<core::Message> messages,
                                                            const core::ChatOptions& options,
                                                            const rt::CancelToken& token) {
    return inner_->stream(scrub_messages(std::move(messages)), options, token);
}

std::vector<core::Message> PromptCachingChat::mark_cache_breakpoints(std::vector<core::Message> messages) const {
    if (policy_.cache_system) {
        // The first system message may stand anywhere in the list; later ones are left alone.
        for (core::Message& m : messages) {
            if (m.role == core::Role::System) {
                m.cache = true;
                break;
            }
        }
    }
    // Tests whether a limit is set, not its value: a limit of 0 is active and marks a last user
    // message with any text.
    if (policy_.cache_last_user_if_over) {
        // Walks backwards, and the first user message met settles the matter: if it is too short,
        // an earlier, longer one is not considered.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->role != core::Role::User) continue;
            std::uint64_t bytes = 0;
            for (const core::ContentPart& part : it->content)
                if (const auto* t = std::get_if<core::TextPart>(&part)) bytes += t->text.size();
            // The sum covers all text parts and must exceed the limit: parts of 600 and 400 bytes
            // do not pass a limit of 1000, one more byte does.
            if (bytes > *policy_.cache_last_user_if_over) it->cache = true;
            break;
        }
    }
    // Compared at full 64-bit width before the cast, so a huge index cannot wrap to a valid one.
    // Repeated indices are harmless.
    for (std::uint64_t i : policy_.cache_indices)
        if (i < messages.size()) messages[std::size_t(i)].cache = true;
    return messages;
}

core::Result<core::ChatResponse> PromptCachingChat::invoke(std::vector<core::Message> messages,
                                                           const core::ChatOptions& options,
                                                           const rt::CancelToken& token) {
    return inner_->invoke(mark_cache_breakpoints(std::move(messages)), options, token);
}

core::Result<core::EventStreamPtr> PromptCachingChat::stream(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options,
                                                             const rt::CancelToken& token) {
    return inner_->stream(mark_cache_breakpoints(std::move(messages)), options, token);
}

}  // namespace corvane::resilience
