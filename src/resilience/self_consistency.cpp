/*
 * Asks one inner model the same question several times and returns one of the answers, chosen by
 * vote. Samples run concurrently, but each result is stored at its task's index, so the vote does
 * not depend on which finished first. Failed samples are left out, and an error is returned only
 * when none succeeded or the wait was interrupted. The default vote compares answers with case and
 * white space evened out.
 */
#include "resilience/self_consistency.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "core/keyed_hash.hpp"
#include "rt/task_set.hpp"
#include "resilience/transient.hpp"

namespace corvane::resilience {

// Turns "  Forty\n TWO " into "forty two". Punctuation is kept, so "42." and "42" are different
// answers. The root locale makes the result independent of the machine's language settings.
std::string normalise_answer(std::string_view text) {
    // Lower-case the whole text first, so the final-sigma rule sees the word boundaries.
    icu::UnicodeString lowered =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))).toLower(icu::Locale::getRoot());
    icu::UnicodeString joined;
    bool pending_space = false;
    // No step in the loop header: a code point takes one or two UTF-16 units, and the body
    // advances by that many.
    for (int32_t i = 0; i < lowered.length();) {
        const UChar32 c = lowered.char32At(i);
        i += U16_LENGTH(c);
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            // A run of white space is only remembered, and only after some text. Leading space is
            // thus dropped, and trailing space is never written because no character follows it.
            pending_space = !joined.isEmpty();
            continue;
        }
        if (pending_space) joined.append(UChar(' '));
        pending_space = false;
        joined.append(c);
    }
    std::string out;
    joined.toUTF8String(out);
    return out;
}

// A tie goes to the answer that appeared first: for b, a, a, b index 1 leads after the third vote,
// then b also reaches 2 and index 0 wins. Without a single vote the result is nullopt.
std::optional<std::size_t> first_of_most_common(std::span<const std::optional<std::string>> votes) {
    // The answers are the model's: keyed. The winner is kept while counting, so that no walk of the
    // table (whose order changes from one process to the next) decides anything.
    core::KeyedMap<std::string_view, std::pair<std::size_t, std::size_t>> tally;  // count, first
    std::optional<std::size_t> best;
    std::size_t best_count = 0;
    for (std::size_t i = 0; i < votes.size(); ++i) {
        if (!votes[i]) continue;
        // try_emplace leaves an existing entry alone, so `first` stays the index of the answer's
        // earliest vote. The keys are views into `votes`, which outlives the table.
        auto& [count, first] = tally.try_emplace(*votes[i], 0, i).first->second;
        // `*best` is read only when set: best_count starts at 0, so the first vote counted always
        // takes the left-hand test.
        if (++count > best_count || (count == best_count && first < *best)) {
            best = first;
            best_count = count;
        }
    }
    return best;
}

std::optional<std::size_t> default_voter(const std::vector<core::ChatResponse>& responses) {
    std::vector<std::optional<std::string>> votes;
    votes.reserve(responses.size());
    // Each response casts a vote, even one with empty text, so an index into the votes is also an
    // index into the responses.
    for (const auto& r : responses) votes.emplace_back(normalise_answer(core::message_text(r.message)));
    return first_of_most_common(votes);
}

SelfConsistencyChatModel::SelfConsistencyChatModel(core::ChatModelPtr inner, std::uint64_t samples, float temperature,
                                                   std::shared_ptr<const Voter> voter)
    : inner_(std::move(inner)), voter_(std::move(voter)), samples_(samples), temperature_(temperature) {}

core::Result<core::ChatResponse> SelfConsistencyChatModel::invoke(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options,
                                                                  const rt::CancelToken& token) {
    // With no samples there would be no first error to return further down.
    if (samples_ == 0) return core::fail(core::Error::other("SelfConsistencyChatModel: all samples failed"));
    core::ChatOptions adjusted = options;
    adjusted.temperature = temperature_;
    // Each slot must be filled before the collecting loop, which dereferences it unchecked.
    std::vector<std::optional<core::Result<core::ChatResponse>>> results(samples_);
    if (samples_ == 1) {
        results[0].emplace(inner_->invoke(std::move(messages), adjusted, token));
    } else {
        auto inputs = std::make_shared<const std::pair<std::vector<core::Message>, core::ChatOptions>>(
            std::move(messages), std::move(adjusted));
        rt::TaskSet<core::Result<core::ChatResponse>> set(token);
        // Tasks capture the inner pointer and the shared inputs, not `this`, since an early return
        // may leave some still running.
        for (std::uint64_t i = 0; i < samples_; ++i)
            set.spawn([inner = inner_, inputs](const rt::CancelToken& t) {
                return inner->invoke(inputs->first, inputs->second, t);
            });
        while (!set.empty()) {
            auto done = set.join_next(token);
            if (!done) return core::fail(wait_ended(done.error()));
            if (done->result) {
                results[done->index].emplace(std::move(*done->result));
            } else {
                // A task that gave no value becomes an ordinary failed sample, so the others can
                // still decide.
                results[done->index].emplace(
                    core::fail(core::Error::other("sample task join: " + done->result.error().text)));
            }
        }
    }
    std::vector<core::ChatResponse> ok;
    std::optional<core::Error> first_error;
    for (auto& r : results) {
        if (r->has_value()) {
            ok.push_back(std::move(**r));
        } else if (!first_error) {
            first_error.emplace(std::move(r->error()));
        }
    }
    // At least one sample ran, so an empty `ok` means that first_error is set; it is the failure
    // with the lowest index.
    if (ok.empty()) return core::fail(std::move(*first_error));
    // The voter's index refers to the successes, not to sample numbers: if sample 0 failed, pick 0
    // means sample 1. No pick, or one out of range, falls back to the first success.
    std::optional<std::size_t> pick = voter_ ? (*voter_)(ok) : default_voter(ok);
    const std::size_t chosen = pick && *pick < ok.size() ? *pick : 0;
    // Summed before the chosen response is moved out. Successes with totals of 100, 120 and 110
    // are reported as 330, whichever one wins.
    core::Usage sum{};
    for (const auto& r : ok) {
        sum.prompt += r.usage.prompt;
        sum.completion += r.usage.completion;
        sum.total += r.usage.total;
        sum.cache_creation += r.usage.cache_creation;
        sum.cache_read += r.usage.cache_read;
    }
    core::ChatResponse out = std::move(ok[chosen]);
    out.usage = sum;
    return out;
}

core::Result<core::EventStreamPtr> SelfConsistencyChatModel::stream(std::vector<core::Message> messages,
                                                                    const core::ChatOptions& options,
                                                                    const rt::CancelToken& token) {
    // A stream is a single call with the caller's own temperature and no vote.
    return inner_->stream(std::move(messages), options, token);
}

}  // namespace corvane::resilience
