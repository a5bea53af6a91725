// Protobuf encoding of the OTLP trace export request (ExportTraceServiceRequest): one
// ResourceSpans with the resource, one ScopeSpans under the scope "corvane", and the spans.
// Written directly, field by field; no protobuf library is involved.
#pragma once

#include <span>
#include <string>

#include "observability/span_data.hpp"

namespace corvane::observability {

// Appends the encoded request to `out`.
void encode_export_request(std::string& out, const Resource& resource, std::span<const SpanData> spans);

}  // namespace corvane::observability
