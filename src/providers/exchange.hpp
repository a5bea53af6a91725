// The one HTTP exchange of a provider call, and how each outcome becomes a core::Error:
// a transport failure is "send: {}", a status of 429 RateLimited (no delay), any other status
// outside 200-299 "{status} {phrase}: {body}" (with an optional prefix such as "embeddings "),
// an unreadable success body "decode: {}". A client that cannot be built is "http build: {}".
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "net/http.hpp"
#include "rt/cancel.hpp"

namespace corvane::providers {

// A debug event `message` with the model's name, on `target`, when that level is enabled there.
void model_debug_event(std::string_view target, std::string_view message, std::string_view model);

// A client whose only setting is `timeout`. Durations beyond any practical wait mean no limit.
core::Result<net::HttpClient> build_client(std::chrono::nanoseconds timeout);

// A POST of `body` (compact JSON text) to `url`, with "Authorization: Bearer {api_key}" marked
// sensitive.
net::Request json_post(std::string url, const nlohmann::json& body, std::string_view api_key);

// The failure of an exchange that produced no usable response. The caller's token ending shows
// as Cancelled (Timeout for its deadline); everything else is "send: {}".
core::Error transport_error(const net::HttpError& e);

// The error for a reply with a status outside 200-299 and its (possibly empty) body.
core::Error status_error(unsigned status, std::string_view body, std::string_view prefix = {});

// Sends and reads the whole reply; on success the body parsed as JSON.
core::Result<nlohmann::json> send_json(const net::HttpClient& client, net::Request request,
                                       const rt::CancelToken& token, std::string_view status_prefix = {});

// Sends and waits for the head; on a success status the body follows through the stream.
core::Result<net::ResponseStream> send_stream(const net::HttpClient& client, net::Request request,
                                              const rt::CancelToken& token, std::string_view status_prefix = {});

}  // namespace corvane::providers
