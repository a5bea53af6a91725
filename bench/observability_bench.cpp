// Instrumentation and trace export costs, without Python:
//   observability_bench invoke        µs added per invoke by the instrumented model, 0/1/2 handlers
//   observability_bench bus           bus events/s with 1 and 8 producers
//   observability_bench spans URL N   N spans through the span layer and the batch processor to an
//                                     OTLP/HTTP collector; prints the spans/s (bench/tracing_bench.py
//                                     runs it beside opentelemetry-sdk on the same collector)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.hpp"
#include "observability/callback_bus.hpp"
#include "observability/cost_tracker.hpp"
#include "observability/instrumented.hpp"
#include "observability/log_filter.hpp"
#include "observability/span_export.hpp"
#include "observability/span_layer.hpp"

using namespace corvane;
using namespace std::chrono_literals;
namespace obs = observability;
using Clock = std::chrono::steady_clock;

namespace {

class InstantModel final : public core::ChatModel {
public:
    std::string_view name() const override { return "gpt-4o-mini"; }
    core::Result<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&,
                                            const rt::CancelToken&) override {
        core::ChatResponse r;
        // Fixed, non-zero token counts; the third is the sum of the first two (12 + 34 = 46).
        r.usage = core::Usage{12, 34, 46, 0, 0};
        return r;
    }
    core::Result<core::EventStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&,
                                              const rt::CancelToken&) override {
        return std::unexpected(core::Error::other("no stream"));
    }
};

// Adds up batch sizes, so `n` is the number of events delivered, not the number of deliveries. It
// is atomic because it is read from the benchmark's own thread.
struct Counter : obs::CallbackHandler {
    std::atomic<std::uint64_t> n{0};
    void on_events(std::vector<obs::ModelCallEvent> batch) override { n += batch.size(); }
};

// Mean microseconds per call over one run of `n`. The model takes its messages by value, so each
// call also copies the list; that cost is in the bare and the instrumented figure alike and
// cancels out in their difference.
double us_per_invoke(const core::ChatModelPtr& m, int n) {
    const std::vector<core::Message> messages{core::Message::user("hi")};
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        if (!m->invoke(messages, {}, {})) std::abort();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

void bench_invoke() {
    constexpr int kN = 200'000;
    auto inner = std::make_shared<InstantModel>();
    const double bare = us_per_invoke(inner, kN);
    std::printf("bare invoke: %.3f us\n", bare);
    // Step 0 shows the cost of instrumentation with nobody listening, step 1 adds the cost tracker
    // and step 2 the counter too. Each step gets a new bus, with its handlers added before
    // `spawn`.
    for (int handlers = 0; handlers <= 2; ++handlers) {
        obs::CallbackBus bus(256, 16ms);
        if (handlers >= 1) bus.add_handler(std::make_shared<obs::CostTracker>(obs::default_price_sheet()));
        if (handlers >= 2) bus.add_handler(std::make_shared<Counter>());
        auto [sender, task] = bus.spawn();
        auto m = std::make_shared<obs::InstrumentedChatModel>(inner, std::move(sender));
        const double t = us_per_invoke(m, kN);
        std::printf("instrumented, %d handler(s): %.3f us per invoke (+%.3f us)\n", handlers, t, t - bare);
        // The sender was moved into the model, so dropping the model lets go of it. This comes
        // before the join, as in `bench_bus`, so that the task is not waited for while a sender is
        // still held here. Both steps lie outside the timed calls.
        m.reset();
        task.join();
    }
}

void bench_bus() {
    // Divides evenly by both producer counts (8 send 250,000 each). With a total that doesn't, the
    // division below would send fewer events than the printed rate assumes.
    constexpr std::uint64_t kEvents = 2'000'000;
    for (int producers : {1, 8}) {
        auto counter = std::make_shared<Counter>();
        obs::CallbackBus bus(256, 16ms);
        bus.add_handler(counter);
        auto [sender, task] = bus.spawn();
        const auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int p = 0; p < producers; ++p)
            ts.emplace_back([&, s = sender] {
                for (std::uint64_t i = 0; i < kEvents / producers; ++i)
                    s.send(obs::ModelCallEvent{obs::ModelCallKind::Started, "m", 0, {}, {}});
            });
        for (auto& t : ts) t.join();
        // The producers' copies went with their threads; this replaces the last one held here
        // before waiting for the task.
        sender = obs::EventSender();
        task.join();
        // Read after the join, so the rate covers delivery to the handler and not just sending.
        // The delivered count is printed to be held against the 2,000,000 sent.
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("bus, %d producer(s): %.0f events/s (delivered %llu)\n", producers, kEvents / secs,
                    static_cast<unsigned long long>(counter->n.load()));
    }
}

int bench_spans(const char* url, long n) {
    auto exporter = obs::make_otlp_http_exporter(url, {}, 5s);
    if (!exporter) {
        std::fprintf(stderr, "%s\n", exporter.error().c_str());
        return 1;
    }
    obs::Resource resource{{obs::KeyValue{"service.name", std::string("bench")}}};
    obs::BatchSettings settings;
    settings.max_queue = std::size_t(n) + 1;  // as the peer is configured: measure export, not drops
    auto provider = std::make_shared<obs::TracerProvider>(
        resource, std::vector<obs::SpanProcessorPtr>{obs::make_batch_processor(*exporter, resource, settings)});
    // Provider and subscriber are both in place before the clock starts and the first span opens.
    obs::set_global_tracer_provider(provider);
    core::trace::set_global_subscriber(obs::make_export_subscriber(*obs::LogFilter::parse("info")));
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
        // The span closes at the end of each pass, so the spans follow one another and none is
        // nested. Its Info level matches the "info" filter above.
        core::trace::Span span(core::trace::Level::Info, "bench", "work", {{"i", i}, {"kind", "bench"}});
    }
    // Part of the timed section, so the figure includes the work of shutting down with spans still
    // queued, not just the cost of creating them.
    provider->shutdown();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("SPANS_PER_S %.0f dropped %llu\n", n / secs, static_cast<unsigned long long>(obs::dropped_span_count()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // "spans" without both its arguments falls through to the usage text, as does a missing mode.
    // That exits with 2, while an exporter that could not be made gives 1.
    if (mode == "invoke") bench_invoke();
    else if (mode == "bus") bench_bus();
    else if (mode == "spans" && argc > 3) return bench_spans(argv[2], std::atol(argv[3]));
    else {
        std::fprintf(stderr, "usage: observability_bench invoke | bus | spans URL N\n");
        return 2;
    }
    return 0;
}
