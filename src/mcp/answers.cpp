#include "mcp/answers.hpp"

#include <thread>
#include <utility>

#include "core/trace.hpp"
#include "mcp/limits.hpp"
#include "rt/runtime.hpp"

namespace corvane::mcp {

std::optional<std::uint64_t> Answerer::push(std::string answer) {
    std::uint64_t ticket = 0;
    bool start = false;
    {
        std::lock_guard g(m_);
        if (queued_bytes_ + answer.size() > kMaxQueuedAnswerBytes) {
            ticket = 0;
        } else {
            queued_bytes_ += answer.size();
            queue_.push_back(std::move(answer));
            ticket = ++pushed_;
            start = !std::exchange(draining_, true);
        }
    }
    if (ticket == 0) {
        core::trace::event(core::trace::Level::Warn, "corvane_mcp", "mcp: answer dropped",
                           {{"limit", "kMaxQueuedAnswerBytes"}, {"bytes", std::uint64_t(kMaxQueuedAnswerBytes)}});
        return std::nullopt;
    }
    if (start) {
        auto job = [self = shared_from_this()] { self->drain(); };
        if (auto runtime = rt::current_or_shared()) (*runtime)->submit_blocking(std::move(job));
        else std::thread(std::move(job)).detach();
    }
    return ticket;
}

void Answerer::drain() {
    std::unique_lock lk(m_);
    while (!queue_.empty()) {
        std::string answer = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        send_(answer);
        lk.lock();
        queued_bytes_ -= answer.size();
        ++sent_;
        cv_.notify_all();
    }
    draining_ = false;
}

void Answerer::wait_sent(std::uint64_t ticket, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(m_);
    auto done = [&] { return sent_ >= ticket; };
    if (deadline) cv_.wait_until(lk, *deadline, done);
    else cv_.wait(lk, done);
}

}  // namespace corvane::mcp
