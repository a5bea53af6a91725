// What the stores that talk to a vector database over HTTP share: base addresses, path segments,
// vectors as JSON, reply bodies as text.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "net/http.hpp"

namespace corvane::vectorstores {

// `url` without its trailing "/" characters.
std::string trim_base(std::string_view url);

// One path segment with every byte but ASCII letters, digits, "-", "_" and "~" percent-encoded
// ("." and "/" included, so no segment can climb out of its place in the path). Also right for a
// query value.
std::string encode_segment(std::string_view text);

// An embedding as a JSON array of numbers, each f32 widened to double (NaN and infinities are
// written as null by the JSON writer).
nlohmann::json vector_json(std::span<const float> v);

// The HTTP client of one store, its whole-request time-out set; Other "http build: {}" on failure.
core::Result<net::HttpClient> build_client(std::chrono::nanoseconds timeout);

// A request with a JSON body (content type application/json).
net::Request json_request(net::Method method, std::string url, const nlohmann::json& body);

}  // namespace corvane::vectorstores
