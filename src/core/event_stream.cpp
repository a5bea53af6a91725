#include "core/event_stream.hpp"

namespace corvane::core {

namespace {

class ItemStream final : public EventStream {
 public:
  explicit ItemStream(std::vector<Result<ChatStreamEvent>> items) : items_(std::move(items)) {}

  std::optional<Result<ChatStreamEvent>> next(const rt::CancelToken&) override {
    if (next_ >= items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  std::vector<Result<ChatStreamEvent>> items_;
  size_t next_ = 0;
};

}  // namespace

EventStreamPtr stream_from_items(std::vector<Result<ChatStreamEvent>> items) {
  return std::make_unique<ItemStream>(std::move(items));
}

}  // namespace corvane::core
