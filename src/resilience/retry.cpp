/*
 * Repeats a failing inner call while its error is transient and retries remain. One loop serves
 * chat invokes and both embedding calls: it reports the failure, derives the next base pause from
 * the previous one, optionally lengthens it by a random fraction, and sleeps under the caller's
 * cancel token. The base is carried forward without its jitter, so growth depends on the policy
 * alone.
 */
#include "resilience/retry.hpp"

#include <cmath>
#include <random>

#include "core/trace.hpp"
#include "resilience/transient.hpp"
#include "rt/runtime.hpp"

namespace corvane::resilience {
namespace {

namespace trace = core::trace;

// Jitter needs no cryptographic quality, only independence between threads: each call seeds its
// own generator from its thread's, so nothing is shared or locked. A fork child reseeds the thread
// it inherits, or it would wait exactly as long as its parent between the same retries.
std::uint64_t call_seed() {
    thread_local std::mt19937_64 thread_gen{std::random_device{}()};
    thread_local std::uint64_t seeded_in = rt::fork_generation();
    if (seeded_in != rt::fork_generation()) {
        thread_gen.seed(std::random_device{}());
        seeded_in = rt::fork_generation();
    }
    return thread_gen();
}

// splitmix64: one 64-bit state, good enough spread for a jitter fraction.
struct CallRandom {
    std::uint64_t state;
    double fraction() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The
        // largest result is 1 - 2^-53, so 1.0 is never returned.
        return double(z >> 11) * 0x1.0p-53;
    }
};

// Selects the trace texts of a wrapper; `none` keeps the failures of embed_documents out of the
// trace, though they are retried in the same way.
enum class Events { chat, embed_query, none };

void report(Events kind, const core::Error& e, bool transient) {
    const char* message = nullptr;
    trace::Level level = transient ? trace::Level::Debug : trace::Level::Warn;
    switch (kind) {
        case Events::chat:
            message = transient ? "retrying transient error" : "terminal error \u2014 not retrying";
            break;
        case Events::embed_query:
            message = transient ? "RetryingEmbeddings.embed_query retry" : "RetryingEmbeddings.embed_query terminal";
            break;
        case Events::none:
            return;
    }
    // Checked before the error is turned into text, so a disabled level costs no string.
    if (!trace::enabled(level, kTarget)) return;
    const std::string text = e.to_string();
    trace::event(level, kTarget, message, {{"error", text}});
}

// The retry loop around one operation. `attempt()` makes one inner call with fresh copies.
template <class T, class Attempt>
core::Result<T> with_retries(const RetryPolicy& policy, Events events, const rt::CancelToken& token,
                             Attempt&& attempt) {
    std::uint64_t retries = 0;
    std::optional<Duration> base;
    std::optional<CallRandom> random;
    for (;;) {
        core::Result<T> result = attempt();
        if (result) return result;
        const bool transient = is_transient(result.error());
        report(events, result.error(), transient);
        // With max_times = 2, the third failure finds retries at 2 and is returned as it is, so
        // the caller sees the error of the last attempt.
        if (!transient || retries >= policy.max_times) return result;
        ++retries;
        base = next_base_pause(policy, base);
        Duration pause = *base;
        if (policy.jitter) {
            // Seeded at the first pause only, so a call that succeeds at once never pays for it;
            // later pauses of the same call continue the sequence.
            if (!random) random.emplace(CallRandom{call_seed()});
            pause = jittered_pause(*base, random->fraction());
        }
        // An interrupted sleep returns the error of the wait, not that of the last attempt.
        if (rt::Status s = rt::sleep_for(pause, token); s != rt::Status::ok) return core::fail(wait_ended(s));
    }
}

}  // namespace

// With min 100 ms, factor 2 and max 500 ms the pauses are 100, about 200, about 400, then 500 ms
// from there on. With min 5 s and max 2 s the first is 5 s and the rest are 2 s.
Duration next_base_pause(const RetryPolicy& policy, std::optional<Duration> previous) noexcept {
    if (!previous) return policy.min_delay;
    Duration next = *previous;
    if (*previous < policy.max_delay) {
        const float seconds = float(std::chrono::duration<double>(*previous).count());
        const float product = seconds * policy.factor;
        // The negated comparison also catches NaN, which compares false with everything.
        if (!(product >= 0.0f) || std::isinf(product)) {
            next = kMaxDuration;
        } else {
            const double ns = double(product) * 1e9;
            // The bound is 2^63, tested while still a double, because rounding a larger value into
            // a 64-bit count has no defined result.
            next = ns < 9223372036854775808.0 ? Duration(Duration::rep(std::llround(ns))) : kMaxDuration;
        }
    }
    return next > policy.max_delay ? policy.max_delay : next;
}

Duration jittered_pause(Duration base, double fraction) noexcept {
    const double extra = double(base.count()) * fraction;
    // Checked before the cast below, which is undefined for a value out of range. The cast
    // truncates: base 100 ns with fraction 0.999 adds 99 ns, so the pause stays below twice the
    // base.
    if (!(extra < 9223372036854775808.0)) return kMaxDuration;
    return saturating_add(base, Duration(Duration::rep(extra)));
}

core::Result<core::ChatResponse> RetryingChat::invoke(std::vector<core::Message> messages,
                                                      const core::ChatOptions& options, const rt::CancelToken& token) {
    // `messages` is passed as an lvalue, so each attempt copies it; moving it would leave the
    // second attempt an emptied list.
    return with_retries<core::ChatResponse>(policy_, Events::chat, token,
                                            [&] { return inner_->invoke(messages, options, token); });
}

core::Result<core::EventStreamPtr> RetryingChat::stream(std::vector<core::Message> messages,
                                                        const core::ChatOptions& options,
                                                        const rt::CancelToken& token) {
    return inner_->stream(std::move(messages), options, token);
}

core::Result<core::Vector> RetryingEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
    // Attempts run one after another inside this call, so the caller's view stays valid throughout
    // and needs no copy.
    return with_retries<core::Vector>(policy_, Events::embed_query, token,
                                      [&] { return inner_->embed_query(text, token); });
}

core::Result<std::vector<core::Vector>> RetryingEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                            const rt::CancelToken& token) {
    return with_retries<std::vector<core::Vector>>(policy_, Events::none, token,
                                                   [&] { return inner_->embed_documents(texts, token); });
}

}  // namespace corvane::resilience
