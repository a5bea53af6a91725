// The call context: what a caller outside the runtime hands on to all the work its call starts.
// It is captured where a job is submitted or a task launched and made current on the thread that
// runs it, so work nested any depth down (tasks of tasks, pool helpers) sees the same context.
// The runtime knows nothing of its content; the layer that installs one gives it meaning.
#pragma once

#include <memory>

namespace corvane::rt {

class CallContext : public std::enable_shared_from_this<CallContext> {
public:
    virtual ~CallContext() = default;
    // True once the call wants no more of its work started: a task launched under it that has not
    // started yet then ends as cancelled instead of running.
    virtual bool stopped() const noexcept { return false; }
};

// The context current on this thread, or nullptr.
CallContext* current_context() noexcept;
// A shared handle of the current context (empty when there is none), for work submitted now.
std::shared_ptr<CallContext> capture_context() noexcept;

// Makes `ctx` (may be empty) current on this thread for the scope; restores the previous one after.
class ContextScope {
public:
    explicit ContextScope(std::shared_ptr<CallContext> ctx) noexcept;
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    std::shared_ptr<CallContext> ctx_;
    CallContext* prev_;
};

}  // namespace corvane::rt
