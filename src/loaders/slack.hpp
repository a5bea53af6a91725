// The Slack loader: the message history of one channel through the Slack Web API, one document
// per message, thread replies optionally flattened in after the message that started them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace corvane::loaders {

inline constexpr std::string_view kSlackBaseUrl = "https://slack.com/api";

struct SlackLoaderConfig {
    std::string api_key;
    std::string channel_id;
    std::string base_url{kSlackBaseUrl};
    std::optional<std::size_t> max_messages = 1000;  // replies included; none: no cap
    bool include_threads = false;
    std::optional<std::string> oldest;
    std::optional<std::string> latest;
    std::chrono::seconds timeout{30};
};

// The document of one message, or none when it has no text.
std::optional<core::Document> slack_message_document(const SlackLoaderConfig& config, const nlohmann::json& message);

LoaderResult<Documents> load_slack(const SlackLoaderConfig& config);

}  // namespace corvane::loaders
