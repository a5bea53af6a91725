// Answers to the server's own requests, sent one at a time by a job of their own. Whoever reads
// the server's messages only queues them: a reader that wrote (stdio) could block on a server that
// does not read, and one that posted (HTTP) could be fed a new request by every answer's response.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::mcp {

class Answerer : public std::enable_shared_from_this<Answerer> {
public:
    // Sends one serialized answer; reports its own failures.
    using Send = std::function<void(const std::string&)>;

    explicit Answerer(Send send) : send_(std::move(send)) {}

    // Queues one answer and returns its ticket; none when the answers waiting already hold
    // kMaxQueuedAnswerBytes, and the answer is dropped with a warning.
    std::optional<std::uint64_t> push(std::string answer);

    // Waits until the answer with `ticket` and every one before it went out (or failed), or until
    // `deadline` (none: no bound).
    void wait_sent(std::uint64_t ticket, std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    void drain();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t pushed_ = 0;
    std::uint64_t sent_ = 0;
    bool draining_ = false;
    Send send_;
};

}  // namespace corvane::mcp
