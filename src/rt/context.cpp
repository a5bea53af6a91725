/*
 * A raw per-thread pointer marks the current context; the scope that set it owns it, so scopes
 * must end innermost first, on their own thread.
 */
#include "rt/context.hpp"

namespace corvane::rt {

namespace {
thread_local CallContext* tl_context = nullptr;
}  // namespace

CallContext* current_context() noexcept { return tl_context; }

std::shared_ptr<CallContext> capture_context() noexcept {
    return tl_context ? tl_context->shared_from_this() : nullptr;
}

ContextScope::ContextScope(std::shared_ptr<CallContext> ctx) noexcept : ctx_(std::move(ctx)), prev_(tl_context) {
    tl_context = ctx_.get();
}

ContextScope::~ContextScope() { tl_context = prev_; }

}  // namespace corvane::rt
