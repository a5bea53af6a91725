// Ended spans as the trace exporters see them: identifiers, times, attributes, events, status.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace corvane::observability {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;

struct KeyValue {
    std::string key;
    AttributeValue value;
};

struct SpanEvent {
    std::string name;
    std::uint64_t time_unix_nano = 0;
    std::vector<KeyValue> attributes;
};

enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanData {
    TraceId trace_id{};
    SpanId span_id{};
    SpanId parent_span_id{};  // all zero for a root span
    std::string name;
    std::string target;  // the emitting module path
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
    std::vector<KeyValue> attributes;
    std::vector<SpanEvent> events;
    StatusCode status = StatusCode::Unset;
};

// What every exported span shares: the resource's attributes ("service.name") and the
// instrumentation scope.
struct Resource {
    std::vector<KeyValue> attributes;
};
inline constexpr std::string_view kScopeName = "corvane";

// Lowercase hexadecimal of an identifier.
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
bool is_zero(const SpanId& id) noexcept;

}  // namespace corvane::observability
