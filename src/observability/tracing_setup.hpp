// Trace export set-up: install a process-wide exporter of the system's spans (to standard output,
// to an OTLP collector over gRPC or HTTP, or to LangSmith) and shut it down again.
//
//   auto guard = init_otlp_http("http://127.0.0.1:4318/v1/traces", "my-service", {});
//   ...                 // spans are exported
//   shutdown_tracer_provider(*guard);   // or drop the guard: flushes what is queued
//
// The first successful set-up of the process installs the span subscriber (with the level filter
// of CORVANE_LOG, default "info"); every set-up replaces the tracer provider that ended spans go to.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "observability/span_export.hpp"

namespace corvane::observability {

struct TracingInitError {
    enum class Kind { Exporter, Provider, Subscriber };
    Kind kind;
    std::string text;
    // "otlp exporter build: {}", "tracer provider build: {}", "subscriber init: {}".
    std::string to_string() const;
};

// Owns the provider it was created with; releasing it shuts that provider down.
class TracingGuard {
public:
    TracingGuard() = default;
    explicit TracingGuard(TracerProviderPtr provider) : provider_(std::move(provider)) {}
    TracingGuard(TracingGuard&&) noexcept = default;
    TracingGuard& operator=(TracingGuard&& o) noexcept;
    ~TracingGuard();

    bool empty() const noexcept { return !provider_; }
    const TracerProviderPtr& provider() const noexcept { return provider_; }

private:
    friend void shutdown_tracer_provider(TracingGuard& guard);
    TracerProviderPtr provider_;
};

inline constexpr std::string_view kDefaultOtlpGrpcEndpoint = "http://localhost:4317";
inline constexpr std::string_view kLangsmithEndpoint = "https://api.smith.langchain.com/otel/v1/traces";
inline constexpr std::chrono::seconds kOtlpGrpcTimeout{3};
inline constexpr std::chrono::seconds kOtlpHttpTimeout{5};

using InitResult = std::expected<TracingGuard, TracingInitError>;

InitResult init_stdout(std::string_view service_name);
InitResult init_otlp(std::string_view endpoint, std::string_view service_name);
InitResult init_otlp_http(std::string_view endpoint, std::string_view service_name, HeaderMap headers);
// `endpoint` is the LangSmith traces endpoint unless given (tests point it at a local collector).
InitResult init_langsmith(std::string_view api_key, std::string_view project_name,
                          std::string_view endpoint = kLangsmithEndpoint);
// Installs `provider` process-wide and the span subscriber if none is installed yet.
InitResult otel_init(TracerProviderPtr provider);
// Takes the provider out of the guard and shuts it down (its processors flush). Never fails; an
// empty guard is left alone.
void shutdown_tracer_provider(TracingGuard& guard);

}  // namespace corvane::observability
