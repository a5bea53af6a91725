/*
 * Turns a body that arrives in arbitrary chunks into whole frames, by decoding at an offset in one
 * buffer and reading another chunk only when no whole message is left in it. start_ marks how much
 * has been handed out, and ended_ makes later calls return nullopt after the body's end or a
 * lasting error.
 */
#include "net/aws_event_stream.hpp"

namespace corvane::net {

EventStreamReader::EventStreamReader(ResponseStream body) : body_(std::move(body)) { buffer_.reserve(8192); }

std::expected<std::optional<EventStreamFrame>, EventStreamReadError> EventStreamReader::next(
    const rt::CancelToken& token) {
    while (true) {
        if (start_ < buffer_.size()) {
            auto frame = decode_event_stream_frame(std::string_view(buffer_).substr(start_));
            if (!frame) {
                // After a malformed message there is no known place to resume, so the rest is
                // dropped and the next call returns nullopt.
                ended_ = true;
                buffer_.clear();
                start_ = 0;
                return std::unexpected(EventStreamReadError{EventStreamReadError::Kind::Decode, {}, frame.error()});
            }
            if (*frame) {
                start_ += (*frame)->total_length;
                return std::move(*frame);
            }
        }
        if (ended_) return std::nullopt;
        // Every whole message is out: drop what was handed out before reading more.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        auto chunk = body_.next(token);
        if (!chunk) {
            const auto kind = chunk.error().kind;
            if (kind != HttpError::Kind::Cancelled && kind != HttpError::Kind::Deadline) ended_ = true;
            return std::unexpected(EventStreamReadError{EventStreamReadError::Kind::Transport, std::move(chunk.error())});
        }
        if (!*chunk) {
            ended_ = true;
            // start_ is 0 by now, so a byte still buffered belongs to an unfinished message.
            const bool partial = start_ < buffer_.size();
            buffer_.clear();
            start_ = 0;
            // The body ended inside a message: the stream was cut off.
            if (partial) return std::unexpected(EventStreamReadError{EventStreamReadError::Kind::Incomplete, {}});
            return std::nullopt;
        }
        buffer_ += **chunk;
    }
}

}  // namespace corvane::net
