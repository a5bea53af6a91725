/*
 * Prepares, sends and judges the HTTP calls of the providers. build_client and json_post set up
 * the client and the request; send_json and send_stream run the exchange for whole and streamed
 * replies. Both look at transport failure first and status second, and turn either into a
 * core::Error through the same two helpers.
 */
#include "providers/exchange.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "net/status.hpp"

namespace corvane::providers {

void model_debug_event(std::string_view target, std::string_view message, std::string_view model) {
  if (core::trace::enabled(core::trace::Level::Debug, target))
    core::trace::event(core::trace::Level::Debug, target, message, {{"model", model}});
}

core::Result<net::HttpClient> build_client(std::chrono::nanoseconds timeout) {
  net::ClientOptions options;
  // timeout_s reaches up to 2^64-1 seconds; anything past a century is no limit at all.
  constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
  // The limit is 876,000 hours (24 * 365 * 100), about 3.15e18 ns, which still fits a signed
  // 64-bit count. At that value or above the option is left unset.
  if (timeout < kCentury) options.timeout = timeout;
  auto client = net::HttpClient::create(options);
  if (!client) return core::fail(core::Error::provider(fmt::format("http build: {}", client.error().text)));
  return std::move(*client);
}

net::Request json_post(std::string url, const nlohmann::json& body, std::string_view api_key) {
  net::Request req = net::Request::post(std::move(url), core::json_dump(body));
  req.headers.push_back(net::bearer_auth(api_key));
  return req;
}

core::Error transport_error(const net::HttpError& e) {
  switch (e.kind) {
    case net::HttpError::Kind::Cancelled: return core::Error::cancelled();
    case net::HttpError::Kind::Deadline: return core::Error::timeout();
    default: return core::Error::provider(fmt::format("send: {}", e.text));
  }
}

core::Error status_error(unsigned status, std::string_view body, std::string_view prefix) {
  // Tested first, so for 429 the prefix and the body are dropped.
  if (status == 429) return core::Error::rate_limited();
  return core::Error::provider(fmt::format("{}{}: {}", prefix, net::status_text(status), body));
}

core::Result<nlohmann::json> send_json(const net::HttpClient& client, net::Request request,
                                       const rt::CancelToken& token, std::string_view status_prefix) {
  auto resp = client.send(std::move(request), token);
  if (!resp) {
    const net::HttpError& e = resp.error();
    // A head arrived but its body could not be read.
    if (e.status != 0 && e.kind != net::HttpError::Kind::Cancelled && e.kind != net::HttpError::Kind::Deadline) {
      // The status was a success, so the lost body is reported like one that does not parse.
      if (e.status >= 200 && e.status <= 299) return core::fail(core::Error::provider(fmt::format("decode: {}", e.text)));
      // The status is kept although the body is lost, so a 429 still becomes RateLimited.
      return core::fail(status_error(e.status, {}, status_prefix));
    }
    // Cancellation and deadline come here even after a head has arrived: they outrank the status.
    return core::fail(transport_error(e));
  }
  if (!resp->success()) return core::fail(status_error(resp->status, resp->body, status_prefix));
  // Parsing waits until the status has passed, so an HTML error page is reported with its status
  // and not as "decode".
  auto parsed = core::json_parse(resp->body);
  if (!parsed) return core::fail(core::Error::provider(fmt::format("decode: {}", parsed.error().to_string())));
  return std::move(*parsed);
}

core::Result<net::ResponseStream> send_stream(const net::HttpClient& client, net::Request request,
                                              const rt::CancelToken& token, std::string_view status_prefix) {
  auto resp = client.stream(std::move(request), token);
  if (!resp) return core::fail(transport_error(resp.error()));
  if (!resp->success()) {
    auto body = resp->read_all(token);
    // Cancellation or a deadline while reading the error body replaces the status error. Any other
    // read failure only leaves the body text empty.
    if (!body && (body.error().kind == net::HttpError::Kind::Cancelled || body.error().kind == net::HttpError::Kind::Deadline))
      return core::fail(transport_error(body.error()));
    return core::fail(status_error(resp->status(), body ? std::string_view(*body) : std::string_view(), status_prefix));
  }
  // The body is still unread here, so the caller must handle failures while reading it.
  return std::move(*resp);
}

}  // namespace corvane::providers
