/*
 * Sends one request to several inner objects at once and keeps the first success. Chat invokes and
 * both embedding calls go through one template, which spawns a task per inner object and takes
 * results as they finish, collecting failure texts until one succeeds or none is left. Inputs are
 * copied once into a shared read-only block, because a losing task may still be running after the
 * call has returned. The embeddings factory refuses unequal widths through a helper that also
 * builds the combined name.
 */
#include "resilience/race.hpp"

#include <fmt/core.h>

#include "rt/task_set.hpp"
#include "resilience/transient.hpp"

namespace corvane::resilience {
namespace {

// Runs `call(inner, token)` for every inner at once; the first success is returned and the set,
// going out of scope, cancels the rest without waiting for them.
template <class T, class Inner, class Call>
core::Result<T> race(const std::vector<Inner>& inners, const rt::CancelToken& token, const char* what, Call call) {
    if (inners.size() == 1) return call(inners.front(), token);
    rt::TaskSet<core::Result<T>> set(token);
    // Each task owns a copy of the inner pointer and of `call`, since this frame may be gone
    // before a loser stops. It passes on the token the set gives it, not the caller's, so that
    // cancelling the set reaches the inner call.
    for (const Inner& inner : inners)
        set.spawn([inner, call](const rt::CancelToken& t) mutable { return call(inner, t); });
    std::string failures;
    while (!set.empty()) {
        auto done = set.join_next(token);
        // This error concerns the wait, not an inner object, so it ends the race at once and the
        // failures gathered so far are dropped.
        if (!done) return core::fail(wait_ended(done.error()));
        failures += "\n  - ";
        // Two layers: the outer result fails when the task itself gave no value, the inner one is
        // what the call returned. A failed task counts as one more failed inner object, and the
        // race goes on.
        if (!done->result) {
            failures += fmt::format("task join: {}", done->result.error().text);
        } else if (*done->result) {
            return std::move(*done->result);
        } else {
            done->result->error().display(failures);
        }
    }
    // An empty list also ends here, as nothing was spawned: the text then says "all 0 inners
    // failed:".
    return core::fail(core::Error::other(fmt::format("{}: all {} inners failed:{}", what, inners.size(), failures)));
}

}  // namespace

RaceChatModel::RaceChatModel(std::vector<core::ChatModelPtr> inners) : inners_(std::move(inners)) {}

core::Result<core::ChatResponse> RaceChatModel::invoke(std::vector<core::Message> messages,
                                                       const core::ChatOptions& options,
                                                       const rt::CancelToken& token) {
    // Taken before the inputs are shared, so a single inner object receives the messages by move
    // instead of by copy.
    if (inners_.size() == 1) return inners_.front()->invoke(std::move(messages), options, token);
    // Each task owns its copy of the inputs.
    auto shared = std::make_shared<const std::pair<std::vector<core::Message>, core::ChatOptions>>(std::move(messages),
                                                                                                   options);
    // Each inner invoke takes its messages by value, so it works on a fresh copy from the const
    // pair.
    return race<core::ChatResponse>(inners_, token, "RaceChatModel",
                                    [shared](const core::ChatModelPtr& m, const rt::CancelToken& t) {
                                        return m->invoke(shared->first, shared->second, t);
                                    });
}

core::Result<core::EventStreamPtr> RaceChatModel::stream(std::vector<core::Message> messages,
                                                         const core::ChatOptions& options,
                                                         const rt::CancelToken& token) {
    return inners_.front()->stream(std::move(messages), options, token);
}

// `mismatch_format` is filled, in this order, with the index of the first inner object that
// differs, its width and the width of inner #0: widths 768, 768, 1024 give 2, 1024, 768. It is a
// run-time format, so a malformed one throws here instead of failing to compile.
core::Result<std::string> combined_embeddings_name(const std::vector<core::EmbeddingsPtr>& inners,
                                                   std::string_view prefix, std::string_view empty_text,
                                                   std::string_view mismatch_format) {
    if (inners.empty()) return core::fail(core::Error::other(std::string(empty_text)));
    const std::size_t d0 = inners.front()->dimensions();
    for (std::size_t i = 1; i < inners.size(); ++i) {
        const std::size_t d = inners[i]->dimensions();
        if (d != d0) return core::fail(core::Error::other(fmt::format(fmt::runtime(mismatch_format), i, d, d0)));
    }
    std::string name(prefix);
    name += '(';
    for (std::size_t i = 0; i < inners.size(); ++i) {
        if (i) name += ", ";
        name += inners[i]->name();
    }
    name += ')';
    return name;
}

core::Result<std::shared_ptr<RaceEmbeddings>> RaceEmbeddings::create(std::vector<core::EmbeddingsPtr> inners) {
    auto name = combined_embeddings_name(
        inners, "race", "RaceEmbeddings: need at least one inner provider",
        "RaceEmbeddings: inner #{} has dim {} but inner #0 has dim {} \u2014 race semantics + dim mismatch would "
        "silently corrupt the vector index");
    if (!name) return core::fail(std::move(name.error()));
    // Must be read before `inners` is moved away below; front() is valid because the name check
    // has refused an empty list.
    const std::size_t d0 = inners.front()->dimensions();
    return std::make_shared<RaceEmbeddings>(std::move(inners), std::move(*name), d0);
}

core::Result<core::Vector> RaceEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
    if (inners_.size() == 1) return inners_.front()->embed_query(text, token);
    // The view belongs to the caller, who may free the text once the winner is returned, so the
    // tasks read an owned copy.
    return race<core::Vector>(inners_, token, "RaceEmbeddings.embed_query",
                              [owned = std::make_shared<const std::string>(text)](const core::EmbeddingsPtr& e,
                                                                                  const rt::CancelToken& t) {
                                  return e->embed_query(*owned, t);
                              });
}

core::Result<std::vector<core::Vector>> RaceEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                        const rt::CancelToken& token) {
    if (inners_.size() == 1) return inners_.front()->embed_documents(texts, token);
    // A span owns nothing, so the strings are copied before a task starts. The direct call above
    // can borrow them, as it finishes before this method returns.
    auto owned = std::make_shared<const std::vector<std::string>>(texts.begin(), texts.end());
    return race<std::vector<core::Vector>>(
        inners_, token, "RaceEmbeddings.embed_documents",
        [owned](const core::EmbeddingsPtr& e, const rt::CancelToken& t) { return e->embed_documents(*owned, t); });
}

}  // namespace corvane::resilience
