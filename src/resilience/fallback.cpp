/*
 * Tries an ordered list of providers one after another and returns the first success, or the error
 * at which the walk stops. One template holds the loop; chat invoke and both embedding operations
 * hand it the call to make, their trace texts and a callback for a recovery. Opening a chat stream
 * does not use the loop and goes to the first model alone.
 */
#include "resilience/fallback.hpp"

#include "core/trace.hpp"
#include "resilience/race.hpp"
#include "resilience/transient.hpp"

namespace corvane::resilience {
namespace {

namespace trace = core::trace;

// The diagnostic texts of one operation; null entries write nothing.
struct WalkEvents {
    const char* recovered;
    const char* falling_through;
    const char* terminal;
    const char* index_field;  // "model_idx" or "provider_idx"
};

constexpr WalkEvents kChatEvents{"fallback succeeded", "FallbackChatModel falling through",
                                 "FallbackChatModel exhausted or terminal", "model_idx"};
constexpr WalkEvents kQueryEvents{"FallbackEmbeddings.embed_query recovered on backup",
                                  "FallbackEmbeddings.embed_query falling through",
                                  "FallbackEmbeddings.embed_query exhausted or terminal", "provider_idx"};
// With both failure texts null, only a recovery is traced for this operation.
constexpr WalkEvents kDocumentsEvents{"FallbackEmbeddings.embed_documents recovered on backup", nullptr, nullptr,
                                      "provider_idx"};

void index_error_event(trace::Level level, const char* message, const char* field, std::size_t i,
                       const core::Error& e) {
    // Checked first, so the error text is built only when it will be written.
    if (!message || !trace::enabled(level, kTarget)) return;
    const std::string text = e.to_string();
    trace::event(level, kTarget, message, {{field, i}, {"error", text}});
}

// `extra` adds the operation's own fields to the recovery event.
template <class T, class Inner, class Call, class Recovered>
core::Result<T> walk(const std::vector<Inner>& inners, bool fall_through_on_all, const WalkEvents& ev, Call call,
                     Recovered recovered) {
    // Holds the error of the provider tried just before the current one. Each step overwrites it,
    // so a success at index 2 reports the error from index 1.
    std::optional<core::Error> last;
    // The list must not be empty, since the first element is called before any size check. The
    // loop needs no bound: the last provider returns on success and on failure alike.
    for (std::size_t i = 0;; ++i) {
        core::Result<T> r = call(inners[i]);
        if (r) {
            // A success at index 0 is the normal case and not a recovery, so it is not traced.
            if (i > 0 && ev.recovered && trace::enabled(trace::Level::Debug, kTarget)) recovered(i, last);
            return r;
        }
        // Without the flag, only transient errors move on: a lasting error at index 0 of three is
        // returned at once and the other two are not called.
        const bool moves_on = fall_through_on_all || is_transient(r.error());
        if (moves_on && i + 1 < inners.size()) {
            // The event has to come before the next line, which moves the error away.
            index_error_event(trace::Level::Debug, ev.falling_through, ev.index_field, i, r.error());
            last.emplace(std::move(r.error()));
            continue;
        }
        index_error_event(trace::Level::Warn, ev.terminal, ev.index_field, i, r.error());
        return r;
    }
}

}  // namespace

core::Result<core::ChatResponse> FallbackChatModel::invoke(std::vector<core::Message> messages,
                                                           const core::ChatOptions& options,
                                                           const rt::CancelToken& token) {
    // The messages are copied for each attempt and not moved, so a failed provider cannot leave
    // the next one an emptied list.
    return walk<core::ChatResponse>(
        inners_, fall_through_on_all_, kChatEvents,
        [&](const core::ChatModelPtr& m) { return m->invoke(messages, options, token); },
        [](std::size_t i, const std::optional<core::Error>& last) {
            const std::string primary = last ? last->to_string() : std::string();
            trace::event(trace::Level::Debug, kTarget, kChatEvents.recovered,
                         {{"primary_failed", primary}, {"fallback_idx", i}});
        });
}

core::Result<core::EventStreamPtr> FallbackChatModel::stream(std::vector<core::Message> messages,
                                                             const core::ChatOptions& options,
                                                             const rt::CancelToken& token) {
    // There is a single attempt, so the messages can be moved; an error from opening goes straight
    // to the caller.
    return inners_.front()->stream(std::move(messages), options, token);
}

core::Result<std::shared_ptr<FallbackEmbeddings>> FallbackEmbeddings::create(std::vector<core::EmbeddingsPtr> inners,
                                                                             bool fall_through_on_all) {
    auto name = combined_embeddings_name(
        inners, "fallback", "FallbackEmbeddings: chain must have at least one provider",
        "FallbackEmbeddings: inner #{} has dim {} but inner #0 has dim {} \u2014 silent dimension mismatch would "
        "corrupt your vector index");
    if (!name) return core::fail(std::move(name.error()));
    // Taken only after the check above has passed, because front() needs an element, and before
    // the list is moved into the new object. The first provider's dimension stands for the whole
    // chain.
    const std::size_t d0 = inners.front()->dimensions();
    return std::make_shared<FallbackEmbeddings>(std::move(inners), std::move(*name), d0, fall_through_on_all);
}

core::Result<core::Vector> FallbackEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
    return walk<core::Vector>(
        inners_, fall_through_on_all_, kQueryEvents,
        [&](const core::EmbeddingsPtr& e) { return e->embed_query(text, token); },
        [](std::size_t i, const std::optional<core::Error>&) {
            trace::event(trace::Level::Debug, kTarget, kQueryEvents.recovered, {{"fallback_idx", i}});
        });
}

core::Result<std::vector<core::Vector>> FallbackEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                            const rt::CancelToken& token) {
    return walk<std::vector<core::Vector>>(
        inners_, fall_through_on_all_, kDocumentsEvents,
        [&](const core::EmbeddingsPtr& e) { return e->embed_documents(texts, token); },
        [n = texts.size()](std::size_t i, const std::optional<core::Error>&) {
            trace::event(trace::Level::Debug, kTarget, kDocumentsEvents.recovered, {{"fallback_idx", i}, {"n_texts", n}});
        });
}

}  // namespace corvane::resilience
