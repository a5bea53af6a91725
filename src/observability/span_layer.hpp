// The subscriber that turns the system's trace spans into exported spans: 16-byte trace and 8-byte
// span ids from the system's random source, the span's fields as attributes, the events recorded
// inside a span as its span events, and the parent link of spans started inside another span on
// the same thread. Spans go, when they end, to the process-wide tracer provider current at that
// moment, so an exporter installed by a later set-up receives them.
#pragma once

#include <memory>

#include "core/trace.hpp"
#include "observability/log_filter.hpp"

namespace corvane::observability {

std::shared_ptr<core::trace::Subscriber> make_export_subscriber(LogFilter filter);

}  // namespace corvane::observability
