// The Gmail loader: the messages of one mailbox through the Gmail REST API, each as a document
// with the subject as a Markdown heading over the body. The caller obtains and refreshes the
// OAuth2 access token; the loader only sends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace corvane::loaders {

inline constexpr std::string_view kGmailBaseUrl = "https://gmail.googleapis.com";

struct GmailLoaderConfig {
    std::string access_token;
    std::string user_id = "me";
    std::optional<std::string> query;
    bool include_body = true;
    std::optional<std::size_t> max_messages = 100;  // none: no cap
    std::string base_url{kGmailBaseUrl};
    std::chrono::seconds timeout{30};
};

// The value of the first header named `name` (ASCII case ignored) whose value is a string.
std::optional<std::string> gmail_header(const nlohmann::json& headers, std::string_view name);
// The first text/plain (or text/html) body of a MIME part tree, depth first.
std::optional<std::string> gmail_find_part_body(const nlohmann::json& part, bool html);
// Body data: URL-safe base64, unpadded or canonically padded, white space ignored; valid UTF-8
// only.
std::optional<std::string> gmail_decode_body(std::string_view data);

LoaderResult<Documents> load_gmail(const GmailLoaderConfig& config);

}  // namespace corvane::loaders
