// Answers to a stdio server's own requests, sent one at a time by a writer of the session's own,
// started with it. Whoever reads the server's messages only queues them: a reader that wrote could
// block on a server that does not read while it writes to us. And no answer waits in line for a
// thread of the runtime's: the calls that wait on the server's replies may hold every thread the
// limit on threads leaves, and the server may answer them only once it has its answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rt/runtime.hpp"

namespace corvane::mcp {

class Answerer : public std::enable_shared_from_this<Answerer> {
public:
    // Sends one serialized answer; reports its own failures.
    using Send = std::function<void(const std::string&)>;

    explicit Answerer(Send send) : send_(std::move(send)) {}

    // Queues the writer on `runtime`'s blocking pool (ahead of the session's readers: it has its
    // thread before any answer is owed).
    void start(rt::Runtime& runtime);

    // Queues one answer; false when the answers waiting already hold kMaxQueuedAnswerBytes, and
    // the answer is dropped with a warning.
    bool push(std::string answer);

    // The writer sends what is queued, then ends.
    void close();

private:
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t waiting_ = 0;  // the writer, while it waits for an answer
    bool closed_ = false;
    Send send_;
};

}  // namespace corvane::mcp
