// AWS event-stream framing: messages of a prelude (total length, headers length, CRC), typed
// headers, a payload and a trailing CRC, all integers big-endian. `decode_event_stream_frame` reads
// the first message of a buffer; `EventStreamReader` turns a streamed HTTP body into frames.
//
// Both checksums (CRC32) are verified, and a message may take at most kMaxEventStreamFrame bytes
// (net/limits.hpp): a prelude is checked as soon as its 12 bytes are there, so a corrupted or huge
// length fails before any of the message is buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyed_hash.hpp"
#include "net/error.hpp"
#include "net/http.hpp"

namespace corvane::net {

struct EventStreamFrame {
    // The string headers (type 7) only; other types are validated and skipped. A name given twice
    // keeps its later value. The names are the sender's: keyed, and looked up only.
    core::KeyedMap<std::string, std::string> headers;
    std::string payload;
    std::size_t total_length = 0;  // bytes this message takes at the front of the buffer

    // The value of a string header, or an empty view when it is absent.
    std::string_view header(std::string_view name) const;
};

struct EventStreamDecodeError {
    enum class Kind : std::uint8_t { BadHeaderType, BadUtf8, Truncated, BadPreludeCrc, BadMessageCrc, TooLarge };
    Kind kind;
    std::uint8_t type_byte = 0;  // for BadHeaderType
    std::uint32_t length = 0;    // for TooLarge: the total length the prelude announced
    // "BadHeaderType(12)", "BadUtf8", "Truncated", "BadPreludeCrc", "BadMessageCrc",
    // "TooLarge(4294967295 bytes, over the limit of 16 MiB on one message)".
    std::string to_string() const;
    bool operator==(const EventStreamDecodeError&) const = default;
};

// The message at the front of `buffer`: nullopt when more bytes are needed, else the frame or why
// it is malformed. Never reads past the message's own length.
std::expected<std::optional<EventStreamFrame>, EventStreamDecodeError> decode_event_stream_frame(
    std::string_view buffer);

// Why a reader stopped early: the body failed, a message did not decode, or the body ended inside
// a message (a cut-off stream).
struct EventStreamReadError {
    enum class Kind : std::uint8_t { Transport, Decode, Incomplete };
    Kind kind;
    HttpError transport;          // for Transport
    EventStreamDecodeError decode{EventStreamDecodeError::Kind::Truncated};  // for Decode
};

// Frames of a streamed body, read only as they are asked for. The buffer is reused for the whole
// stream; every whole message already buffered is handed out before the next chunk is read. A body
// that ends inside a message gives an Incomplete error after the whole messages before it.
class EventStreamReader {
public:
    explicit EventStreamReader(ResponseStream body);

    // The next frame, nullopt once the body has ended. When `token` ends first, the Transport
    // error carries Cancelled or Deadline, nothing is lost and the reader stays usable.
    std::expected<std::optional<EventStreamFrame>, EventStreamReadError> next(const rt::CancelToken& token = {});

private:
    ResponseStream body_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
    bool ended_ = false;
};

}  // namespace corvane::net
