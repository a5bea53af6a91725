/*
 * Gives the HTTP tools one way to build a client, run an exchange and sort its failures. A tool
 * makes its client once with make_http_client and passes it to exchange for each request. On
 * failure it should ask token_failure before reading the stage, because exchange files
 * cancellations and deadlines under Send.
 */
#include "tools/utils/net_tool.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "tools/utils/common.hpp"

namespace corvane::tools {

std::expected<net::HttpClient, std::string> make_http_client(std::chrono::nanoseconds timeout,
                                                             decltype(net::ClientOptions::redirect_check) check) {
    net::ClientOptions options;
    constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
    // From 876,000 hours (100 years of 365 days) upward, options.timeout keeps its default. A
    // caller can therefore pass the largest duration to mean no limit.
    if (timeout < kCentury) options.timeout = timeout;
    options.redirect_check = std::move(check);
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return std::unexpected(std::move(client.error().text));
    return std::move(*client);
}

std::string_view trim_trailing_slashes(std::string_view base) noexcept {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

std::optional<core::Error> token_failure(const net::HttpError& e) {
    if (e.kind == net::HttpError::Kind::Cancelled) return core::Error::cancelled();
    if (e.kind == net::HttpError::Kind::Deadline) return core::Error::timeout();
    return std::nullopt;
}

std::expected<net::Response, Exchange> exchange(const net::HttpClient& client, net::Request request,
                                                const rt::CancelToken& token) {
    auto resp = client.send(std::move(request), token);
    if (resp) return std::move(*resp);
    // Decided before the error is moved out below. A nonzero status means the head had arrived, so
    // what failed was the body.
    const bool body = resp.error().status != 0 && !token_failure(resp.error());
    return std::unexpected(Exchange{body ? Exchange::Stage::Body : Exchange::Stage::Send, std::move(resp.error())});
}

std::string openai_error_message(std::string_view body) {
    auto parsed = core::json_parse(body);
    if (parsed && parsed->is_object()) {
        auto err = parsed->find("error");
        if (err != parsed->end() && err->is_object()) {
            auto msg = err->find("message");
            auto code = err->find("code");
            // A missing code is accepted like null, but a numeric one is not: {"error":
            // {"message": "no", "code": 429}} is answered as the whole body.
            const bool code_ok = code == err->end() || code->is_string() || code->is_null();
            if (msg != err->end() && msg->is_string() && code_ok) return msg->get<std::string>();
        }
    }
    return lossy_utf8(body);
}

net::Header bearer(std::string_view token) { return net::Header{"authorization", "Bearer " + std::string(token), true}; }

}  // namespace corvane::tools
