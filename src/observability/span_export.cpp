/*
 * Carries ended spans from the tracer provider through its processors to an exporter, which prints
 * them or posts them as protobuf over HTTP. The simple processor exports on the thread that ended
 * the span; the batch processor queues spans for a detached task that shares its state. Shutdown
 * stops intake and, for the batch processor, flushes within a time limit. Spans the batch path
 * loses are counted in one process-wide total. Fork hooks replace locks that another thread may
 * have held at the moment of the fork.
 */
#include "observability/span_export.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>

#include <curl/curl.h>
#include <fmt/core.h>

#include "net/http.hpp"
#include "net/url.hpp"
#include "observability/otlp_proto.hpp"
#include "rt/detail/wait.hpp"
#include "rt/fork.hpp"
#include "rt/task.hpp"

namespace corvane::observability {

namespace {

// ---------------------------------------------------------------------------------- console

std::string format_time(std::uint64_t unix_nano) {
    const std::time_t secs = static_cast<std::time_t>(unix_nano / 1'000'000'000);
    std::tm tm{};
    // gmtime_r gives UTC and fills the caller's struct, so threads formatting at the same time
    // share no buffer.
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // The fraction is cut to microseconds, not rounded: 1'500'000'999 ns prints as "1970-01-01
    // 00:00:01.500000".
    return fmt::format("{}.{:06}", buf, (unix_nano % 1'000'000'000) / 1000);
}

std::string format_value(const AttributeValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // The {:?} format quotes and escapes the string, so a line break in a value does not
            // split the output line.
            if constexpr (std::is_same_v<T, std::string>) return fmt::format("String({:?})", x);
            else if constexpr (std::is_same_v<T, bool>) return fmt::format("Bool({})", x);
            else if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("I64({})", x);
            else return fmt::format("F64({})", x);
        },
        v);
}

std::string_view status_name(StatusCode s) {
    switch (s) {
        case StatusCode::Ok: return "Ok";
        case StatusCode::Error: return "Error";
        default: return "Unset";
    }
}

class ConsoleExporter final : public SpanExporter {
public:
    explicit ConsoleExporter(std::FILE* out) : out_(out) {}

    std::expected<void, std::string> export_spans(std::span<const SpanData> spans, const Resource& resource,
                                                  const rt::CancelToken&) override {
        std::string text;
        for (const auto& s : spans) {
            text += "Span\n\tResource\n";
            for (const auto& kv : resource.attributes)
                text += fmt::format("\t\t ->  {}: {}\n", kv.key, format_value(kv.value));
            text += fmt::format("\tInstrumentation Scope\n\t\tName         : {:?}\n", kScopeName);
            text += fmt::format("\tName         : {}\n", s.name);
            text += fmt::format("\tTraceId      : {}\n", to_hex(s.trace_id.data(), 16));
            text += fmt::format("\tSpanId       : {}\n", to_hex(s.span_id.data(), 8));
            text += fmt::format("\tParentSpanId : {}\n", to_hex(s.parent_span_id.data(), 8));
            text += "\tKind         : Internal\n";
            text += fmt::format("\tStart time   : {}\n", format_time(s.start_unix_nano));
            text += fmt::format("\tEnd time     : {}\n", format_time(s.end_unix_nano));
            text += fmt::format("\tStatus       : {}\n", status_name(s.status));
            text += "\tAttributes:\n";
            for (const auto& kv : s.attributes) text += fmt::format("\t\t ->  {}: {}\n", kv.key, format_value(kv.value));
            text += "\tEvents:\n";
            for (const auto& e : s.events) {
                text += fmt::format("\t\tName      : {}\n\t\tTimestamp : {}\n", e.name, format_time(e.time_unix_nano));
                for (const auto& kv : e.attributes)
                    text += fmt::format("\t\t\t ->  {}: {}\n", kv.key, format_value(kv.value));
            }
            text += "\tLinks:\n";
        }
        // The text for all spans is complete by now, so the lock covers just the write and the
        // flush, and calls from several threads do not mix their spans.
        std::lock_guard g(m_);
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
        return {};
    }
    // BatchProcessor reads this once, as the time its shutdown may spend on flushing.
    std::chrono::nanoseconds timeout() const override { return std::chrono::seconds(5); }

private:
    std::mutex m_;
    std::FILE* out_;
};

// ---------------------------------------------------------------------------------- OTLP/HTTP

std::string describe(const net::HttpError& e) {
    using K = net::HttpError::Kind;
    switch (e.kind) {
        case K::Timeout: return "timed out";
        case K::Cancelled:
        case K::Deadline: return "cancelled at shutdown";
        default: return e.text;
    }
}

class OtlpHttpExporter final : public SpanExporter {
public:
    OtlpHttpExporter(std::string endpoint, HeaderMap headers, std::chrono::nanoseconds timeout, net::HttpClient client)
        : endpoint_(std::move(endpoint)), headers_(std::move(headers)), timeout_(timeout), client_(std::move(client)) {}

    // Makes one attempt per call. A transport error or a non-success status comes back as text,
    // and what happens to the spans is up to the processor.
    std::expected<void, std::string> export_spans(std::span<const SpanData> spans, const Resource& resource,
                                                  const rt::CancelToken& token) override {
        std::string body;
        encode_export_request(body, resource, spans);
        auto request = net::Request::post(endpoint_, std::move(body), "application/x-protobuf");
        for (const auto& [name, value] : headers_) request.header(name, value, true);
        auto response = client_.send(std::move(request), token);
        if (!response) return std::unexpected(describe(response.error()));
        // At most 200 bytes of the reply are quoted, which keeps a long error page out of the
        // report line.
        if (!response->success())
            return std::unexpected(fmt::format("HTTP status {}: {}", response->status, response->body.substr(0, 200)));
        return {};
    }
    std::chrono::nanoseconds timeout() const override { return timeout_; }

private:
    std::string endpoint_;
    HeaderMap headers_;
    std::chrono::nanoseconds timeout_;
    net::HttpClient client_;
};

// --------------------------------------------------------------------------------- processors

class SimpleProcessor final : public SpanProcessor {
public:
    SimpleProcessor(SpanExporterPtr exporter, Resource resource)
        : exporter_(std::move(exporter)), resource_(std::move(resource)) {}

    // The caller's thread does the export, so ending a span takes as long as the exporter does,
    // plus any wait for exports ahead of it.
    void on_end(SpanData span) override {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard g(m_);  // one export at a time, in the order spans end
        (void)exporter_->export_spans(std::span<const SpanData>(&span, 1), resource_, {});
    }
    // Sets the flag without taking m_, so it does not wait for an export under way; a thread
    // already past the check in on_end still exports its span.
    void shutdown() override { done_.store(true, std::memory_order_release); }

private:
    SpanExporterPtr exporter_;
    Resource resource_;
    std::mutex m_;
    std::atomic<bool> done_{false};
    // A parent thread may be inside an export, holding m_, when fork() is called.
    rt::ForkHook fork_hook_{[this] { new (&m_) std::mutex; }};
};

// Relaxed order is enough, because no other data is published through this counter.
std::atomic<std::uint64_t> g_dropped{0};

void report_failed_export(std::size_t lost, const std::string& error) {
    // fetch_add returns the value before the addition, so `lost` is added again: 10 dropped
    // earlier and 3 now reports 13.
    const std::uint64_t total = g_dropped.fetch_add(lost, std::memory_order_relaxed) + lost;
    std::string line = fmt::format("corvane: span export failed ({}); {} spans dropped so far\n", error, total);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Shared by the processor and its export task, so dropping the processor never waits for the task.
struct BatchState {
    // Guards the queue, the drop count and the flags once the export task is running.
    std::mutex m;
    std::condition_variable cv;       // the task waits here for work
    std::condition_variable done_cv;  // shutdown waits here for the task
    std::deque<SpanData> queue;
    bool shutting_down = false;
    bool finished = false;
    std::uint64_t queue_dropped = 0;  // full-queue drops not reported yet
    rt::CancelSource cancel;          // ends an export in flight when shutdown runs out of time
    bool loop_started = false;
};

// Each round waits for work, moves up to one batch out under the lock, and exports it with the
// lock released, so threads ending spans are not held up by the exporter. The loop ends after the
// final batch of a shutdown or once the cancel source has fired.
void batch_loop(const std::shared_ptr<BatchState>& st, const SpanExporterPtr& exporter, const Resource& resource,
                BatchSettings settings) {
    auto next_export = rt::Clock::now() + settings.scheduled_delay;
    std::vector<SpanData> batch;
    for (;;) {
        std::uint64_t full_drops = 0;
        bool last = false;
        {
            std::unique_lock lk(st->m);
            auto ready = [&] {
                // With a max_export_batch of 100, 99 queued spans wait until next_export, while
                // the 100th makes the batch ready at once. Shutdown makes it ready even with an
                // empty queue, so that the loop can end.
                return st->shutting_down || st->queue.size() >= settings.max_export_batch ||
                       (rt::Clock::now() >= next_export && !st->queue.empty());
            };
            while (!ready()) {
                // Reached with the time passed only when the queue is empty. The deadline must
                // move on, or the timed wait below would return at once and the loop would spin.
                if (rt::Clock::now() >= next_export) next_export = rt::Clock::now() + settings.scheduled_delay;
                // The exporter lives until the program shuts it down: no work waits in line for it.
                rt::detail::OnProgramScope until_shut_down;
                (void)rt::detail::wait(lk, st->cv, st, rt::CancelToken{}, ready, nullptr, next_export);
            }
            const std::size_t n = std::min(st->queue.size(), settings.max_export_batch);
            // The spans are moved out, which leaves hollow elements at the front of the queue for
            // the erase below to remove.
            batch.assign(std::make_move_iterator(st->queue.begin()), std::make_move_iterator(st->queue.begin() + n));
            st->queue.erase(st->queue.begin(), st->queue.begin() + n);
            full_drops = std::exchange(st->queue_dropped, 0);
            // Judged after the batch is taken. With 250 spans queued at shutdown and batches of
            // 100, the rounds take 100, 100 and 50, and only the third is the last. on_end refuses
            // spans by then, so the queue can only shrink.
            last = st->shutting_down && st->queue.empty();
            // If a full batch is still queued, the next round is ready by size alone and the timer
            // does not matter.
            if (st->queue.size() < settings.max_export_batch) next_export = rt::Clock::now() + settings.scheduled_delay;
        }
        // Reported after the lock is released, so a slow stderr does not block threads that end
        // spans.
        if (full_drops) report_failed_export(full_drops, "queue full");
        if (!batch.empty()) {
            auto sent = exporter->export_spans(batch, resource, st->cancel.token());
            // A failed batch is counted as lost and not put back in the queue.
            if (!sent) report_failed_export(batch.size(), sent.error());
            batch.clear();
        }
        if (last) break;
        // Shutdown ran out of time. What is still queued is added to the full-queue drops not yet
        // reported, so 40 spans left and 3 dropped count as 43, and the loop ends without
        // exporting them.
        if (st->cancel.token().cancelled()) {
            std::lock_guard g(st->m);
            const std::size_t n = st->queue.size() + std::exchange(st->queue_dropped, 0);
            st->queue.clear();
            if (n) report_failed_export(n, "shut down before export");
            break;
        }
    }
    {
        std::lock_guard g(st->m);
        // Set under the lock so that shutdown cannot miss the notification between testing
        // `finished` and going to sleep.
        st->finished = true;
    }
    st->done_cv.notify_all();
}

class BatchProcessor final : public SpanProcessor {
public:
    // timeout_ is read through the member exporter_, as the parameter has been moved from by then.
    // This relies on exporter_ being declared before timeout_.
    BatchProcessor(SpanExporterPtr exporter, Resource resource, BatchSettings settings)
        : st_(std::make_shared<BatchState>()),
          exporter_(std::move(exporter)),
          resource_(std::move(resource)),
          settings_(settings),
          timeout_(exporter_->timeout()) {
        start_loop();
    }
    // After an explicit shutdown this second call returns at once.
    ~BatchProcessor() override { shutdown(); }

    void on_end(SpanData span) override {
        bool wake;
        {
            std::lock_guard g(st_->m);
            if (st_->shutting_down) return;
            if (!st_->loop_started) start_loop();
            // A full queue turns away the newest span and keeps the older ones. The export task
            // reports the count on its next round.
            if (st_->queue.size() >= settings_.max_queue) {
                ++st_->queue_dropped;
                return;
            }
            st_->queue.push_back(std::move(span));
            // Equality wakes the task once, when the queue reaches a full batch. Smaller queues
            // are left to its timer, and a task busy exporting tests the size itself before it
            // waits again.
            wake = st_->queue.size() == settings_.max_export_batch;
        }
        if (wake) st_->cv.notify_one();
    }

    // Flushes within the exporter's time-out: an export still running at the deadline is cancelled
    // and the spans left are dropped (and counted).
    void shutdown() override {
        std::unique_lock lk(st_->m);
        // Only the first caller flushes; a later one returns without waiting for that flush to
        // finish.
        if (st_->shutting_down) return;
        st_->shutting_down = true;
        if (!st_->loop_started) return;  // a fork child that ended no span: nothing to flush
        st_->cv.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        // The wait releases the mutex, which the task needs in order to take the remaining batches
        // and set `finished`.
        if (!st_->done_cv.wait_until(lk, deadline, [&] { return st_->finished; })) {
            st_->cancel.cancel();
            // The cancelled transfer ends promptly; wait briefly so its report comes before we return.
            st_->done_cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return st_->finished; });
        }
    }

private:
    // The export task; in a fork child, started with the first span (the parent's stayed there).
    void start_loop() {
        st_->loop_started = true;
        // Captures copies and not `this`, because the detached task may outlive the processor.
        auto task = rt::spawn_blocking([st = st_, exporter = exporter_, resource = resource_, settings = settings_]() {
            batch_loop(st, exporter, resource, settings);
        });
        task.detach();
    }

    // The parent's spans are the parent's to export: the child starts with an empty queue, and
    // leaks the old state, whose lock a parent thread may have held.
    void after_fork_in_child() {
        (void)new std::shared_ptr<BatchState>(std::move(st_));
        // The new state brings an unlocked mutex, unused condition variables and an uncancelled
        // source. With loop_started false, the child's first span starts a task of its own.
        st_ = std::make_shared<BatchState>();
        st_->loop_started = false;
    }

    std::shared_ptr<BatchState> st_;
    SpanExporterPtr exporter_;
    Resource resource_;
    BatchSettings settings_;
    std::chrono::nanoseconds timeout_;
    // Declared last and so destroyed first, ahead of the members its callback uses.
    rt::ForkHook fork_hook_{[this] { after_fork_in_child(); }};
};

// Accepts an endpoint that libcurl can parse, with scheme http or https and a non-empty host. On
// failure `error` holds the reason, with the endpoint passed through the masking helpers.
bool http_url(const std::string& endpoint, std::string& error) {
    CURLU* u = curl_url();
    if (!u) {
        error = "out of memory";
        return false;
    }
    // With flags 0 libcurl does not guess a scheme, so "collector/v1/traces" is refused and not
    // taken as http.
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0);
    bool ok = rc == CURLUE_OK;
    if (!ok) {
        error = fmt::format("invalid URI `{}`: {}", net::masked_url(endpoint), curl_url_strerror(rc));
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        // The pointer stays null if libcurl returns no scheme, and a string_view must not be built
        // from null. The view refers to libcurl's buffer, hence the curl_free only after the last
        // comparison.
        const std::string_view sv = scheme ? scheme : "";
        if (sv != "http" && sv != "https") {
            ok = false;
            error = fmt::format("invalid URI `{}`: the scheme must be http or https", net::masked_url(endpoint));
        } else if (!host || !*host) {
            ok = false;
            error = fmt::format("invalid URI `{}`: no host", net::masked_url(endpoint));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    if (!ok) error = net::masked_text(error, net::url_masks(endpoint));
    return ok;
}

}  // namespace

bool valid_export_url(const std::string& endpoint, std::string& error) { return http_url(endpoint, error); }

SpanExporterPtr make_console_exporter(std::FILE* out) { return std::make_shared<ConsoleExporter>(out); }

std::expected<SpanExporterPtr, std::string> make_otlp_http_exporter(std::string endpoint, HeaderMap headers,
                                                                     std::chrono::nanoseconds timeout) {
    std::string error;
    // Checking here makes a bad endpoint fail when the exporter is made, not at the first export.
    if (!http_url(endpoint, error)) return std::unexpected(error);
    auto client = net::HttpClient::create(net::ClientOptions{timeout});
    if (!client) return std::unexpected(describe(client.error()));
    return std::make_shared<OtlpHttpExporter>(std::move(endpoint), std::move(headers), timeout, std::move(*client));
}

SpanProcessorPtr make_simple_processor(SpanExporterPtr exporter, Resource resource) {
    return std::make_shared<SimpleProcessor>(std::move(exporter), std::move(resource));
}

SpanProcessorPtr make_batch_processor(SpanExporterPtr exporter, Resource resource, BatchSettings settings) {
    return std::make_shared<BatchProcessor>(std::move(exporter), std::move(resource), settings);
}

std::uint64_t dropped_span_count() noexcept { return g_dropped.load(std::memory_order_relaxed); }

void TracerProvider::on_end(SpanData span) {
    if (is_shut_down()) return;
    // Each processor but the last gets a copy, and the last takes the span itself. Writing i + 1 <
    // size() avoids size() - 1, which would wrap around to a huge number for an empty list.
    for (std::size_t i = 0; i + 1 < processors_.size(); ++i) processors_[i]->on_end(span);
    if (!processors_.empty()) processors_.back()->on_end(std::move(span));
}

void TracerProvider::shutdown() {
    // The exchange lets a single caller through. Processors are shut down one after another, so
    // their flush times add up.
    if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& p : processors_) p->shutdown();
}

namespace {
std::mutex g_provider_mutex;
// Every ended span takes the lock for a moment; a fork child must not inherit it held.
const rt::ForkHook g_provider_fork_hook{[] { new (&g_provider_mutex) std::mutex; }};
TracerProviderPtr& provider_slot() {
    static auto* slot = new TracerProviderPtr();  // outlives every static that may end a span
    return *slot;
}
}  // namespace

void set_global_tracer_provider(TracerProviderPtr provider) {
    // Declared before the guard and so destroyed after it: releasing the old provider may run a
    // batch processor's flush, which must not happen while the lock is held.
    TracerProviderPtr old;
    std::lock_guard g(g_provider_mutex);
    old = std::exchange(provider_slot(), std::move(provider));
}

TracerProviderPtr global_tracer_provider() {
    std::lock_guard g(g_provider_mutex);
    return provider_slot();
}

}  // namespace corvane::observability
