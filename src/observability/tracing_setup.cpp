/*
 * Assembles the export pipeline from exporter to processor to provider and installs it for the
 * whole process. The init functions differ in exporter and processor, then meet in otel_init,
 * which picks the level filter, publishes the provider and offers a span subscriber. The returned
 * guard holds the provider, and shutting it down goes through shutdown_tracer_provider, whether
 * called directly, by the destructor or by move assignment.
 */
#include "observability/tracing_setup.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "observability/log_filter.hpp"
#include "observability/span_layer.hpp"

namespace corvane::observability {

std::string TracingInitError::to_string() const {
    switch (kind) {
        case Kind::Exporter: return fmt::format("otlp exporter build: {}", text);
        case Kind::Provider: return fmt::format("tracer provider build: {}", text);
        case Kind::Subscriber: return fmt::format("subscriber init: {}", text);
    }
    return text;
}

TracingGuard& TracingGuard::operator=(TracingGuard&& o) noexcept {
    // The old provider is shut down before the new one is taken over. Without the self-check,
    // assigning a guard to itself would shut down the provider it is meant to keep.
    if (this != &o) {
        shutdown_tracer_provider(*this);
        provider_ = std::move(o.provider_);
    }
    return *this;
}

TracingGuard::~TracingGuard() { shutdown_tracer_provider(*this); }

void shutdown_tracer_provider(TracingGuard& guard) {
    // Emptying the guard first makes a second call, or the later destructor, do nothing. The
    // explicit shutdown is needed because the global slot may still share ownership, so dropping
    // this pointer alone need not end the provider.
    auto provider = std::move(guard.provider_);
    guard.provider_.reset();
    if (provider) provider->shutdown();
}

namespace {

Resource service_resource(std::string_view service_name) {
    return Resource{{KeyValue{"service.name", std::string(service_name)}}};
}

InitResult batch_setup(std::expected<SpanExporterPtr, std::string> exporter, std::string_view service_name) {
    // A failed exporter build returns here, before anything global has changed, so an earlier
    // set-up stays in force.
    if (!exporter) return std::unexpected(TracingInitError{TracingInitError::Kind::Exporter, exporter.error()});
    Resource resource = service_resource(service_name);
    auto processor = make_batch_processor(std::move(*exporter), resource);
    return otel_init(std::make_shared<TracerProvider>(std::move(resource), std::vector<SpanProcessorPtr>{processor}));
}

}  // namespace

InitResult otel_init(TracerProviderPtr provider) {
    auto filter = [] {
        const char* env = std::getenv(kLogFilterVariable);
        if (env) {
            // A filter that does not parse falls through to "info" instead of failing the set-up.
            if (auto f = LogFilter::parse(env)) return f;
        }
        return LogFilter::parse("info");
    }();
    if (!filter) {
        // No guard is returned on this path, so the provider is stopped here.
        provider->shutdown();
        return std::unexpected(TracingInitError{TracingInitError::Kind::Subscriber, filter.error()});
    }
    // Published before the subscriber is installed, so that spans ending right after installation
    // already find this provider.
    set_global_tracer_provider(provider);
    // Only one default subscriber per process: a refusal (an earlier set-up, or the host's own) is
    // ignored, and spans still reach this provider through the global slot.
    (void)core::trace::set_global_subscriber(make_export_subscriber(std::move(*filter)));
    return TracingGuard(std::move(provider));
}

InitResult init_stdout(std::string_view service_name) {
    Resource resource = service_resource(service_name);
    // The simple processor prints each span as it ends and so needs no background task, unlike the
    // batch processor of the OTLP set-ups.
    auto processor = make_simple_processor(make_console_exporter(stdout), resource);
    return otel_init(std::make_shared<TracerProvider>(std::move(resource), std::vector<SpanProcessorPtr>{processor}));
}

InitResult init_otlp(std::string_view endpoint, std::string_view service_name) {
    return batch_setup(make_otlp_grpc_exporter(std::string(endpoint), kOtlpGrpcTimeout), service_name);
}

InitResult init_otlp_http(std::string_view endpoint, std::string_view service_name, HeaderMap headers) {
    return batch_setup(make_otlp_http_exporter(std::string(endpoint), std::move(headers), kOtlpHttpTimeout),
                       service_name);
}

InitResult init_langsmith(std::string_view api_key, std::string_view project_name, std::string_view endpoint) {
    // The project name is used twice: as this header and, through init_otlp_http, as the
    // service.name of the resource.
    HeaderMap headers{{"x-api-key", std::string(api_key)}, {"Langsmith-Project", std::string(project_name)}};
    return init_otlp_http(endpoint, project_name, std::move(headers));
}

}  // namespace corvane::observability
