#include "net/sse.hpp"

namespace corvane::net {

SseStream::SseStream(ResponseStream body) noexcept : body_(std::move(body)) {}

std::expected<std::optional<SseEvent>, SseError> SseStream::next(const rt::CancelToken& token) {
    while (true) {
        if (taken_ < batch_.size()) return std::optional<SseEvent>(std::move(batch_[taken_++]));
        batch_.clear();
        taken_ = 0;
        if (failed_) return std::unexpected(*failed_);
        if (ended_) return std::optional<SseEvent>();
        auto chunk = body_.next(token);
        if (!chunk) {
            SseError e{SseError::Kind::Transport, chunk.error().text};
            // A wait that ended with the caller's token leaves the stream usable.
            if (chunk.error().kind == HttpError::Kind::Cancelled || chunk.error().kind == HttpError::Kind::Deadline)
                return std::unexpected(std::move(e));
            failed_ = e;
            return std::unexpected(std::move(e));
        }
        if (!*chunk) {
            parser_.finish();
            ended_ = true;
            continue;
        }
        if (auto r = parser_.feed(**chunk, batch_); !r) failed_ = r.error();
        // Events completed before a fault are still delivered first.
    }
}

}  // namespace corvane::net
