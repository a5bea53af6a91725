// Internal to net: requests whose method was given as text, and the checks made before a
// redirect hop is followed.
#pragma once

#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "net/detail/engine.hpp"

namespace corvane::net::detail {

// Sets the method options of a request with a method text on `e`; true when a body is sent.
bool set_method_text(CURL* e, const Request& r);

// Whether the request's method may be sent again without changing its effect: GET, HEAD, PUT,
// DELETE, OPTIONS and TRACE. Any other method (POST, PATCH, an unknown token) is sent once.
bool idempotent(const Request& r) noexcept;

// The error that ends `t` instead of following its redirect to `url` (of `origin`), if any: the
// request's same-origin rule, then the client's check.
std::optional<HttpError> check_hop(const Transfer& t, std::string_view url, std::string_view origin);

}  // namespace corvane::net::detail
