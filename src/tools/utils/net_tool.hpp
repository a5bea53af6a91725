// What the tools that talk to outside services over HTTP share: their client, base addresses,
// how an exchange's outcome is read, and the error-message rule of OpenAI-compatible services.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"

namespace corvane::tools {

// The public base URL of the OpenAI API, the default of the speech, image and transcription tools.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// A client with only a time-out (a duration past a century means none) and, optionally, a check
// before each redirect hop. The text of the failure when the engine cannot start.
std::expected<net::HttpClient, std::string> make_http_client(std::chrono::nanoseconds timeout,
                                                             decltype(net::ClientOptions::redirect_check) check = {});

// `base` with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view base) noexcept;

// The failure of an exchange that the caller's token caused: Cancelled, or Timeout at its
// deadline. Nothing for the client's own failures, which each tool words itself.
std::optional<core::Error> token_failure(const net::HttpError& e);

// The outcome of one exchange: the response, or where it failed.
struct Exchange {
    enum class Stage : std::uint8_t { Send, Body } stage;  // no head arrived / the body broke off
    net::HttpError error;
};

// Sends and reads the whole response. A failure after the head (status != 0) is a Body failure.
std::expected<net::Response, Exchange> exchange(const net::HttpClient& client, net::Request request,
                                                const rt::CancelToken& token);

// The message of a failed response of an OpenAI-compatible service: error.message when the body
// is exactly one JSON document {"error": {"message": string, "code": string or null, ...}, ...},
// otherwise the whole body (invalid UTF-8 replaced). Never shortened.
std::string openai_error_message(std::string_view body);

// "Bearer {token}", marked sensitive so no error text quotes it.
net::Header bearer(std::string_view token);

}  // namespace corvane::tools
