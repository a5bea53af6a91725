/*
 * Posts a message as JSON to the one URL held in the configuration. The preset decides both the
 * schema offered and how the payload is built: chat presets wrap the text in an object, while the
 * generic one parses the message as JSON and sends the parsed value. Texts of transport errors
 * pass through redact_url_secrets before they are returned, and the endpoint's answer is shortened
 * by excerpt for success and failure alike.
 */
#include "tools/utils/webhook.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "net/charset.hpp"
#include "net/url.hpp"
#include "tools/utils/common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

using json = nlohmann::json;

namespace {

// At most 512 bytes, never splitting a character, then "..." when anything was cut.
std::string excerpt(std::string_view text) {
    // The limit applies before the dots are added, so a shortened result can reach 515 bytes.
    if (text.size() <= 512) return std::string(text);
    return std::string(cut_at_char_boundary(text, 512)) + "...";
}

}  // namespace

// Collects the whole URL and its parts after the host, then replaces each occurrence in the text.
// The whole URL comes first: were a part replaced earlier, the full URL would no longer be found,
// and its host would stay in the message.
std::string redact_url_secrets(std::string text, std::string_view url) {
    std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // The path starts after the host: a password written unencoded may hold a '/'.
    if (const auto info = net::url_user_info(url)) rest.remove_prefix(info->size() + 1);
    std::vector<std::string_view> secrets{url};
    // For a tail of "/a/b?k=v#f" the list gains the tail itself, the path "/a/b" and the query
    // "k=v", since a message may quote just one of them. Without a "#", the length computed for
    // the query is huge and substr clamps it to the end.
    if (std::size_t slash = rest.find_first_of("/?#"); slash != std::string_view::npos) {
        std::string_view tail = rest.substr(slash);
        secrets.push_back(tail);
        std::string_view path = tail.substr(0, tail.find_first_of("?#"));
        // A lone "/" is no secret, and replacing it would garble ordinary text.
        if (path.size() > 1) secrets.push_back(path);
        if (std::size_t q = tail.find('?'); q != std::string_view::npos) secrets.push_back(tail.substr(q + 1, tail.find('#') - q - 1));
    }
    for (std::string_view s : secrets) {
        // An empty string matches at every position, so the loop below would insert markers
        // without end; one-character parts would hit unrelated text.
        if (s.size() < 2) continue;
        // The step of 10 is the length of "[redacted]". It resumes behind the marker, so a query
        // such as "red" does not match inside the marker just written and loop forever.
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10))
            text.replace(at, s.size(), "[redacted]");
    }
    return text;
}

core::Result<std::shared_ptr<WebhookTool>> WebhookTool::create(WebhookConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("webhook build: {}", client.error())));
    return std::shared_ptr<WebhookTool>(new WebhookTool(std::move(config), std::move(*client)));
}

core::ToolSchema WebhookTool::schema() const {
    json properties;
    // The username is offered only for chat presets, because the generic payload has no place for
    // it.
    if (config_.preset == WebhookPreset::Generic) {
        properties = {{"message",
                       {{"type", "string"},
                        {"description",
                         "FULL JSON body (as a string) for the webhook endpoint. Must be valid JSON \u2014 this tool "
                         "forwards it verbatim as the POST body."}}}};
    } else {
        properties = {{"message", {{"type", "string"}, {"description", "Text to send. Keep under ~2000 chars."}}},
                      {"username", {{"type", "string"}, {"description", "Optional sender display name."}}}};
    }
    return core::ToolSchema{config_.name, config_.description,
                            json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"message"}}}};
}

core::Result<json> WebhookTool::call(json args, const rt::CancelToken& token) {
    auto rec = ArgRecord::read(args, {"message", "username"}, 1, "WebhookArgs");
    if (!rec) return core::fail(core::Error::invalid_input("webhook args: " + rec.error()));
    auto message = rec->string(0);
    if (!message) return core::fail(core::Error::invalid_input("webhook args: " + message.error()));
    // Read for every preset, so a malformed username is refused even where the payload does not
    // use it.
    auto username = rec->opt_string(1);
    if (!username) return core::fail(core::Error::invalid_input("webhook args: " + username.error()));
    if (message->empty()) return core::fail(core::Error::invalid_input("webhook: message must be non-empty"));

    json payload;
    switch (config_.preset) {
        case WebhookPreset::Slack:
        case WebhookPreset::Discord:
            payload = json::object();
            // The two chat presets differ only in the key that carries the text.
            payload[config_.preset == WebhookPreset::Slack ? "text" : "content"] = std::move(*message);
            if (*username) payload["username"] = std::move(**username);
            break;
        case WebhookPreset::Generic: {
            // Parsing before the exchange turns a malformed body into an input error without
            // contacting the endpoint. Any JSON value passes, not just an object.
            auto parsed = core::json_parse(*message);
            if (!parsed)
                return core::fail(
                    core::Error::invalid_input("webhook generic: body not valid JSON: " + parsed.error().to_string()));
            payload = std::move(*parsed);
            break;
        }
    }
    auto resp = exchange(client_, net::Request::post(config_.url, core::json_dump(payload)), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        const char* what = resp.error().stage == Exchange::Stage::Send ? "webhook send" : "webhook read body";
        // The transport's text may quote the address it failed to reach, hence the redaction.
        return core::fail(core::Error::other(fmt::format("{}: {}", what, redact_url_secrets(e.text, config_.url))));
    }
    // Shortened before the status is checked, because both outcomes quote the body.
    std::string body = excerpt(net::decode_body(resp->body, resp->header("content-type")));
    if (!resp->success()) return core::fail(core::Error::provider(fmt::format("webhook {}: {}", resp->status, body)));
    return json{{"status_code", resp->status}, {"body", std::move(body)}};
}

}  // namespace corvane::tools
