// The cost of the resilience layers themselves, over a chat model that answers at once: nanoseconds
// per invoke of each layer and of the retry + rate limit + timeout + fallback stack, one caller and
// eight callers. (bench/resilience_bench.py measures the same stack end to end over HTTP.)
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/timeout.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Does no I/O and keeps no state, so time measured over it belongs to the layers around it, and
// eight threads can call one instance without a lock.
class InstantModel final : public core::ChatModel {
public:
    std::string_view name() const override { return "instant"; }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&,
                                            const rt::CancelToken&) override {
        core::ChatResponse r;
        r.model = "instant";
        return r;
    }
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&,
                                              const rt::CancelToken&) override {
        return core::fail(core::Error::other("no stream"));
    }
};

// Gives the wall time one caller waits per call: each thread makes n calls and the elapsed time is
// divided by n, not by threads * n. Eight threads making 50000 calls each in 10 ms report 200 ns.
// Starting and joining the threads is inside the timed span.
double ns_per_call(const core::ChatModelPtr& m, int threads, int n) {
    const std::vector<core::Message> messages{core::Message::user("hi")};
    auto run = [&] {
        // invoke takes the message list by value, so a copy of it is part of every row, the bare
        // model's too. A failed call aborts rather than counting as a fast one.
        for (int i = 0; i < n; ++i)
            if (!m->invoke(messages, {}, {})) std::abort();
    };
    // An untimed pass on the calling thread keeps first-call costs out of the figure.
    run();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back(run);
    for (auto& t : ts) t.join();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main() {
    auto inner = std::make_shared<InstantModel>();
    auto retry = [](core::ChatModelPtr m) {
        return std::make_shared<resilience::RetryingChat>(m, resilience::RetryPolicy{5, 200ms, 30s, 2.0f, true});
    };
    auto limit = [](core::ChatModelPtr m) {
        return *resilience::RateLimitedChat::create(m, 4294967295.0 / 60, 4294967295.0);
    };
    auto timeout = [](core::ChatModelPtr m) { return std::make_shared<resilience::TimeoutChat>(m, 30s); };
    auto fallback = [](core::ChatModelPtr m) {
        return std::make_shared<resilience::FallbackChatModel>(std::vector<core::ChatModelPtr>{m, m});
    };
    // The last row nests from the inside out: a call passes fallback, timeout, rate limit and
    // retry before it reaches the model.
    struct Row {
        const char* name;
        core::ChatModelPtr model;
    } rows[] = {
        {"bare model", inner},
        {"retry", retry(inner)},
        {"rate limit (token free)", limit(inner)},
        {"timeout", timeout(inner)},
        {"fallback", fallback(inner)},
        {"retry+rate limit+timeout+fallback", fallback(timeout(limit(retry(inner))))},
    };
    const int n = 200000;
    std::printf("%-36s %12s %16s\n", "layer over an instant model", "1 caller", "8 callers (each)");
    // Eight callers make n / 4 = 50000 calls each, 400000 in all.
    for (const auto& r : rows)
        std::printf("%-36s %9.0f ns %13.0f ns\n", r.name, ns_per_call(r.model, 1, n), ns_per_call(r.model, 8, n / 4));
}
