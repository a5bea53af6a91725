/*
 * Sends one plain-text mail through the Gmail API. A call reads its arguments by position into a
 * GmailMessage, refuses line breaks in the header values, and only then has the message written
 * out as text, encoded as base64url and posted as the `raw` field of a JSON body. A failure is
 * worded by how far the exchange got: sending, status or decoding. The HTTP client is made once in
 * create and used by each call.
 */
#include "tools/utils/gmail_send.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/white_space.hpp"
#include "net/status.hpp"
#include "tools/utils/common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

using json = nlohmann::json;

// Values are written as they are, so the caller must have refused line breaks in them first, as
// GmailSendTool::call does. Absent optional headers are left out entirely. Gmail takes the
// recipients from these headers, which is why Bcc is written here too.
std::string gmail_message_text(const GmailMessage& m) {
    std::string out;
    out.reserve(256 + m.body.size());
    const auto line = [&out](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(value).append("\r\n");
    };
    line("From", m.from);
    line("To", m.to);
    if (m.cc) line("Cc", *m.cc);
    if (m.bcc) line("Bcc", *m.bcc);
    if (m.reply_to) line("Reply-To", *m.reply_to);
    line("Subject", m.subject);
    out.append("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n");
    out.append(m.body);
    return out;
}

// Uses "-" and "_" in place of "+" and "/" and leaves out the "=" padding. "Man" gives "TWFu",
// "Ma" gives "TWE" and "M" gives "TQ".
std::string base64url_unpadded(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // An upper bound: 4 bytes reserve 8 characters and use 6.
    out.reserve((bytes.size() + 2) / 3 * 4);
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, which
    // would set the higher bits of `v`.
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One byte left gives 8 bits, so two characters with the last four bits zero. For "M" (77)
    // they are 77 >> 2 = 19, "T", and (77 & 3) << 4 = 16, "Q".
    if (bytes.size() - i == 1) {
        const std::uint32_t v = b(i) << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
    }
    return out;
}

core::Result<std::shared_ptr<GmailSendTool>> GmailSendTool::create(GmailSendConfig config) {
    auto client = make_http_client(config.timeout);
    if (!client) return core::fail(core::Error::other(fmt::format("gmail_send build: {}", client.error())));
    return std::shared_ptr<GmailSendTool>(new GmailSendTool(std::move(config), std::move(*client)));
}

core::ToolSchema GmailSendTool::schema() const {
    const auto str = [](const char* d) { return json{{"type", "string"}, {"description", d}}; };
    return core::ToolSchema{
        "gmail_send",
        "Send an email via Gmail. Provide `to`, `subject`, and `body`. Optional `cc`, `bcc`, `reply_to`. Returns the "
        "sent message id.",
        json{{"type", "object"},
             {"properties",
              {{"to", str("Recipient address(es), comma-separated.")},
               {"subject", {{"type", "string"}}},
               {"body", str("Plain-text body.")},
               {"cc", str("Optional CC address(es).")},
               {"bcc", str("Optional BCC address(es).")},
               {"reply_to", str("Optional Reply-To address.")},
               {"from", str("Optional override for the From address.")}}},
             {"required", {"to", "subject", "body"}}}};
}

core::Result<json> GmailSendTool::call(json args, const rt::CancelToken& token) {
    const auto bad_args = [](const std::string& why) { return core::fail(core::Error::invalid_input("gmail_send args: " + why)); };
    // The order of this list fixes the indexes used below: 0 to 2 for the required texts, 3 to 5
    // for the optional ones, 6 for `from`. A new name must keep them in step.
    auto rec = ArgRecord::read(args, {"to", "subject", "body", "cc", "bcc", "reply_to", "from"}, 3, "SendArgs");
    if (!rec) return bad_args(rec.error());
    GmailMessage m;
    std::string* required[] = {&m.to, &m.subject, &m.body};
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = rec->string(i);
        if (!v) return bad_args(v.error());
        *required[i] = std::move(*v);
    }
    std::optional<std::string>* optional[] = {&m.cc, &m.bcc, &m.reply_to};
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = rec->opt_string(3 + i);
        if (!v) return bad_args(v.error());
        *optional[i] = std::move(*v);
    }
    auto from = rec->opt_string(6);
    if (!from) return bad_args(from.error());
    // The blank test covers `to` alone; no such test is made here for the subject or the body.
    if (core::trim_white_space(m.to).empty()) return core::fail(core::Error::invalid_input("gmail_send: `to` cannot be empty"));
    // The argument wins over the configured address, and "me" stands in when neither is given.
    m.from = *from ? std::move(**from) : config_.from_addr ? *config_.from_addr : std::string("me");

    // A line break in a header value would start header lines of the caller's choosing (another
    // Bcc, another body): refused, nothing sent.
    const auto breaks = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
    bool injected = breaks(m.from) || breaks(m.to) || breaks(m.subject) || (config_.from_addr && breaks(*config_.from_addr));
    // Adds cc, bcc and reply_to to the test. The body is left out, since line breaks are normal
    // there and it comes after the headers.
    for (const auto* o : optional) injected = injected || (*o && breaks(**o));
    if (injected) return core::fail(core::Error::invalid_input("gmail_send: header values must not contain line breaks"));

    json body = {{"raw", base64url_unpadded(gmail_message_text(m))}};
    // "me" in the path is Gmail's name for the account the access token belongs to.
    std::string url = fmt::format("{}/gmail/v1/users/me/messages/send",
                                  config_.base_url ? trim_trailing_slashes(*config_.base_url) : kGmailBaseUrl);
    net::Request req = net::Request::post(std::move(url), core::json_dump(body));
    req.headers.push_back(bearer(config_.access_token));
    auto resp = exchange(client_, std::move(req), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        // Checked first, so a result from token_failure is returned as it is, without the
        // gmail_send wording.
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        if (resp.error().stage == Exchange::Stage::Send)
            return core::fail(core::Error::other(fmt::format("gmail_send send: {}", e.text)));
        // A success status had arrived but the answer could not be received, so the mail may
        // already have been sent.
        if (e.status >= 200 && e.status <= 299)
            return core::fail(core::Error::other(fmt::format("gmail_send decode: {}", e.text)));
        return core::fail(core::Error::other(fmt::format("gmail_send {}: ", net::status_text(e.status))));
    }
    if (!resp->success())
        return core::fail(core::Error::other(fmt::format("gmail_send {}: {}", net::status_text(resp->status), lossy_utf8(resp->body))));
    auto parsed = core::json_parse(resp->body);
    if (!parsed) return core::fail(core::Error::other("gmail_send decode: " + parsed.error().to_string()));
    // Gives an empty string for an absent or non-string field, or for a reply that is not an
    // object. The mail was accepted by then, so an odd reply is not turned into an error.
    const auto field = [&](const char* key) -> std::string {
        if (!parsed->is_object()) return {};
        auto it = parsed->find(key);
        return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return json{{"id", field("id")}, {"thread_id", field("threadId")}};
}

}  // namespace corvane::tools
