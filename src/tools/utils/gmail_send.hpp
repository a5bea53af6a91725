// "gmail_send": one plain-text e-mail per call through the Gmail REST API, with an OAuth2 access
// token given at construction. The message (a fixed set of header lines and a UTF-8 body) is built
// here, base64url-encoded and posted to users/me/messages/send.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools {

struct GmailSendConfig {
    std::string access_token;
    std::optional<std::string> base_url;   // none: the Gmail API's public endpoint
    std::optional<std::string> from_addr;  // the From header when a call names none
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

inline constexpr std::string_view kGmailBaseUrl = "https://gmail.googleapis.com";

// The values of one message, as the call names them.
struct GmailMessage {
    std::string from, to, subject, body;
    std::optional<std::string> cc, bcc, reply_to;
};

// The RFC 822 text of `m`: From, To, Cc, Bcc, Reply-To, Subject, the three fixed MIME lines, an
// empty line and the body, lines ended by CR LF, values inserted unchanged.
std::string gmail_message_text(const GmailMessage& m);

// RFC 4648 base64 with the URL- and file-name-safe alphabet, without padding.
std::string base64url_unpadded(std::string_view bytes);

class GmailSendTool final : public core::Tool {
public:
    // Other "gmail_send build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<GmailSendTool>> create(GmailSendConfig config);

    std::string name() const override { return "gmail_send"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const GmailSendConfig& config() const noexcept { return config_; }

private:
    GmailSendTool(GmailSendConfig config, net::HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}
    GmailSendConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools
