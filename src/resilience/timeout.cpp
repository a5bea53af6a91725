#include "resilience/timeout.hpp"

namespace corvane::resilience {
namespace {

// Runs `call(child)` under a child of `token` that ends `timeout` from now. An inner result is
// returned unchanged, unless it is the inner call giving up because the deadline ended it (and not
// the caller): that becomes Timeout. A deadline past the clock's range means no deadline.
template <class Call>
auto under_deadline(Duration timeout, const rt::CancelToken& token, Call call) -> decltype(call(token)) {
    const auto now = rt::Clock::now();
    if (timeout >= rt::Clock::time_point::max() - now) return call(token);
    auto deadline = rt::CancelSource::with_deadline(now + timeout, token);
    auto child = deadline.token();
    auto r = call(child);
    if (!r && !token.cancelled() && child.status() == rt::Status::deadline) {
        const auto kind = r.error().kind();
        if (kind == core::Error::Kind::Timeout || kind == core::Error::Kind::Cancelled)
            return core::fail(core::Error::timeout());
    }
    return r;
}

}  // namespace

core::Result<core::ChatResponse> TimeoutChat::invoke(std::vector<core::Message> messages,
                                                     const core::ChatOptions& options, const rt::CancelToken& token) {
    return under_deadline(timeout_, token, [&](const rt::CancelToken& t) {
        return inner_->invoke(std::move(messages), options, t);
    });
}

core::Result<core::EventStreamPtr> TimeoutChat::stream(std::vector<core::Message> messages,
                                                       const core::ChatOptions& options, const rt::CancelToken& token) {
    return inner_->stream(std::move(messages), options, token);
}

core::Result<core::Vector> TimeoutEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
    return under_deadline(timeout_, token, [&](const rt::CancelToken& t) { return inner_->embed_query(text, t); });
}

core::Result<std::vector<core::Vector>> TimeoutEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                           const rt::CancelToken& token) {
    return under_deadline(timeout_, token,
                          [&](const rt::CancelToken& t) { return inner_->embed_documents(texts, t); });
}

}  // namespace corvane::resilience
