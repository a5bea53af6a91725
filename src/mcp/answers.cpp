#include "mcp/answers.hpp"

#include <utility>

#include "core/trace.hpp"
#include "mcp/limits.hpp"
#include "rt/detail/wait.hpp"

namespace corvane::mcp {

void Answerer::start(rt::Runtime& runtime) {
    runtime.submit_blocking([self = shared_from_this()] { self->run(); });
}

bool Answerer::push(std::string answer) {
    bool queued = false, wake = false;
    {
        std::lock_guard g(m_);
        if (queued_bytes_ + answer.size() <= kMaxQueuedAnswerBytes) {
            queued_bytes_ += answer.size();
            queue_.push_back(std::move(answer));
            queued = true;
            wake = waiting_ != 0;
        }
    }
    if (!queued) {
        core::trace::event(core::trace::Level::Warn, "corvane_mcp", "mcp: answer dropped",
                           {{"limit", "kMaxQueuedAnswerBytes"}, {"bytes", std::uint64_t(kMaxQueuedAnswerBytes)}});
        return false;
    }
    if (wake) cv_.notify_one();
    return true;
}

void Answerer::close() {
    {
        std::lock_guard g(m_);
        closed_ = true;
    }
    cv_.notify_one();
}

void Answerer::run() {
    std::unique_lock lk(m_);
    auto ready = [this] { return !queue_.empty() || closed_; };
    for (;;) {
        if (!ready()) {
            // Between answers the writer waits on the server's next request, for as long as the
            // session lasts, as its reader does: no work waits in line for it.
            rt::detail::OnProgramScope until_the_server_asks;
            if (rt::detail::wait(lk, cv_, shared_from_this(), rt::CancelToken{}, ready, &waiting_) ==
                rt::Status::no_thread) {
                ++waiting_;  // the OS refused the thread queued work needed: it waits holding its place
                cv_.wait(lk, ready);
                --waiting_;
            }
        }
        if (queue_.empty()) return;  // closed, and all sent
        std::string answer = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        send_(answer);
        lk.lock();
        queued_bytes_ -= answer.size();
    }
}

}  // namespace corvane::mcp
