// Span exporters (console, OTLP over HTTP, OTLP over gRPC), the two span processors and the tracer
// provider that owns them.
//
// Export never holds up the code that ends a span under the batch processor: ending a span only
// enqueues it into a bounded queue; a full queue or a failed export drops spans and counts them.
// Each failed export writes one line with the running total to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "observability/span_data.hpp"
#include "rt/cancel.hpp"

namespace corvane::observability {

class SpanExporter {
public:
    virtual ~SpanExporter() = default;
    // Sends one batch; the error text on failure. `token` ends an export in flight at once.
    virtual std::expected<void, std::string> export_spans(std::span<const SpanData> spans, const Resource& resource,
                                                          const rt::CancelToken& token) = 0;
    // The bound of one export.
    virtual std::chrono::nanoseconds timeout() const = 0;
};
using SpanExporterPtr = std::shared_ptr<SpanExporter>;

// Writes each span, human-readable, to a FILE (standard output by default), flushing after each.
SpanExporterPtr make_console_exporter(std::FILE* out = stdout);

using HeaderMap = std::map<std::string, std::string>;

// POSTs protobuf bodies to `endpoint` unchanged, with `headers` on every request. The build fails
// (with the reason) when the endpoint is not an http or https URL.
std::expected<SpanExporterPtr, std::string> make_otlp_http_exporter(std::string endpoint, HeaderMap headers,
                                                                     std::chrono::nanoseconds timeout);
// Unary TraceService/Export calls over HTTP/2 (prior knowledge for http://, ALPN for https://).
std::expected<SpanExporterPtr, std::string> make_otlp_grpc_exporter(std::string endpoint,
                                                                    std::chrono::nanoseconds timeout);

class SpanProcessor {
public:
    virtual ~SpanProcessor() = default;
    virtual void on_end(SpanData span) = 0;
    // Delivers what it still holds, bounded by the exporter's time-out, then stops. Idempotent.
    virtual void shutdown() = 0;
};
using SpanProcessorPtr = std::shared_ptr<SpanProcessor>;

// Exports each span on the thread that ends it, waiting for the export.
SpanProcessorPtr make_simple_processor(SpanExporterPtr exporter, Resource resource);

struct BatchSettings {
    std::size_t max_queue = 2048;
    std::size_t max_export_batch = 512;
    std::chrono::nanoseconds scheduled_delay = std::chrono::seconds(5);
};

// Spans dropped by batch processors since the process started (full queue or failed export).
std::uint64_t dropped_span_count() noexcept;

// Queues spans and exports them from a long-lived task on the current runtime's blocking pool: when
// a batch is full, every scheduled delay, and at shutdown.
SpanProcessorPtr make_batch_processor(SpanExporterPtr exporter, Resource resource, BatchSettings settings = {});

class TracerProvider {
public:
    TracerProvider(Resource resource, std::vector<SpanProcessorPtr> processors)
        : resource_(std::move(resource)), processors_(std::move(processors)) {}
    ~TracerProvider() { shutdown(); }

    const Resource& resource() const noexcept { return resource_; }
    // Hands an ended span to every processor; after shutdown it is dropped.
    void on_end(SpanData span);
    void shutdown();
    bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

private:
    Resource resource_;
    std::vector<SpanProcessorPtr> processors_;
    std::atomic<bool> shut_down_{false};
};
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// The process-wide provider that ended spans go to (replaced by every set-up; never unset).
void set_global_tracer_provider(TracerProviderPtr provider);
TracerProviderPtr global_tracer_provider();

}  // namespace corvane::observability
