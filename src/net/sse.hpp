// Server-sent events: a push parser over any split of the byte stream, and a stream of events over
// a streamed HTTP body.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace corvane::net {

struct SseEvent {
    std::string event = "message";  // the "event" field, "message" when the event named none
    std::string data;                // "data" lines joined with "\n"
    std::string id;                  // the last event id seen on the stream so far
    std::optional<std::uint64_t> retry;  // a valid "retry" field given since the previous event

    bool operator==(const SseEvent&) const = default;
};

struct SseError {
    enum class Kind : std::uint8_t { Utf8, Parse, Transport };
    Kind kind;
    std::string message;
    // "UTF8 error: {}", "Parse error: {}" or "Transport error: {}".
    std::string to_string() const;
};

// Lines may end in CRLF, LF or CR; a leading byte-order mark is skipped; lines starting with ':' are
// comments; an event is dispatched at a blank line and only when it has data. Any split of the same
// bytes gives the same events. A line over kMaxSseLine, or an event whose data grows past
// kMaxSseEventData, fails the stream with a Parse error (net/limits.hpp).
class SseParser {
public:
    // Parses `bytes` and appends the events they complete to `out`. After a failure every later
    // call fails the same way.
    std::expected<void, SseError> feed(std::string_view bytes, std::vector<SseEvent>& out);
    // The stream ended: an event without its closing blank line is dropped, as the format requires.
    void finish() noexcept;

private:
    std::expected<void, SseError> line(std::string_view l, std::vector<SseEvent>& out);

    std::string partial_;     // bytes of the line not yet ended
    bool skip_lf_ = false;    // the previous chunk ended in CR: a leading LF belongs to it
    bool first_line_ = true;  // the byte-order mark is only allowed there
    std::string data_;
    std::string event_;
    std::string last_id_;
    std::optional<std::uint64_t> retry_;
    std::optional<SseError> failed_;
};

// Events of a streamed response body.
class SseStream {
public:
    explicit SseStream(ResponseStream body) noexcept;

    // The next event; nullopt once the body has ended. A failed read of the body is a Transport
    // error; when `token` ends first, the error says so and the stream stays usable.
    std::expected<std::optional<SseEvent>, SseError> next(const rt::CancelToken& token = {});

    ResponseStream& body() noexcept { return body_; }
    // True when next() returns an event parsed from bytes already read (without waiting).
    bool buffered() const noexcept { return taken_ < batch_.size(); }

private:
    ResponseStream body_;
    SseParser parser_;
    std::vector<SseEvent> batch_;
    std::size_t taken_ = 0;
    std::optional<SseError> failed_;
    bool ended_ = false;
};

}  // namespace corvane::net
