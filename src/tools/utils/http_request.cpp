/*
 * Checks the method, URL and headers a model asked for against the configured lists, sends the
 * request through a shared client and turns the reply into JSON. The host rule lives in
 * entry_admits, and host_allowed applies it in three places: to the URL of the call, to a Host
 * header by way of host_header_allowed, and to each redirect hop through the hook that create
 * gives the client. All argument checks in call come before exchange, so a refused call sends
 * nothing. An HTTP status such as 404 is an ordinary result; only a failed exchange becomes an
 * error.
 */
#include "tools/utils/http_request.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "net/url.hpp"
#include "tools/utils/common.hpp"
#include "tools/utils/net_tool.hpp"

namespace corvane::tools {

namespace {

// Shared by call and the redirect hook, so both refusals read alike. The masks are taken from the
// full URL, not from the copy already stripped of user info.
std::string not_allowed(std::string_view url) {
    return net::masked_text(fmt::format("http_request: host not in allowlist (url={})", net::without_user_info(url)),
                            net::url_masks(url));
}

// Splits the entry into host and optional port, then compares each with the parsed URL. An empty
// entry admits everything, and an entry with a port but no host, such as ":8080", admits every
// host on that port.
bool entry_admits(std::string_view entry, const net::UrlParts& u) {
    if (entry.empty()) return true;
    // Digits are required after the colon, so an entry like "good.com:" or "good.com:x" is not
    // split and is compared whole as a host name.
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // "host", "host:port", "[v6]" or "[v6]:port".
    std::string_view host = entry;
    std::string_view port;
    // A bracketed address holds colons of its own, so the port is looked for only after the "]".
    // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and "8080".
    if (entry.front() == '[') {
        if (std::size_t close = entry.find(']'); close != std::string_view::npos && entry.substr(close + 1).starts_with(':')
            && digits(entry.substr(close + 2))) {
            host = entry.substr(0, close + 1);
            port = entry.substr(close + 2);
        }
    } else if (std::size_t colon = entry.find(':'); colon != std::string_view::npos && colon == entry.rfind(':')
               && digits(entry.substr(colon + 1))) {
        // Reached only when the entry has exactly one colon. An unbracketed "::1" has two and
        // stays whole, so its last group is not taken for a port.
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    // Ports are compared as text, and an entry without a port accepts whatever port the URL has.
    if (!port.empty() && port != u.port) return false;
    if (host.empty()) return true;
    std::string_view h = u.host;
    if (h == host) return true;
    // The byte before the matching tail must be a dot, or a name that merely ends alike would
    // pass. For the entry "good.com", "api.good.com" has "." at index 12 - 8 - 1 = 3 and is
    // admitted, while "evilgood.com" has "l" there and is refused.
    return h.size() > host.size() && h.ends_with(host) && h[h.size() - host.size() - 1] == '.';
}

}  // namespace

bool host_header_allowed(std::string_view value, std::string_view url, const std::vector<std::string>& allowed) {
    if (allowed.empty()) return true;
    // A bare authority only: a byte a URL parser reads as user info, path or query could make it
    // check another host than the server is told.
    const bool bare = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
               || c == '_' || c == ':' || c == '[' || c == ']';
    });
    if (!bare) return host_allowed("", allowed);  // only an entry that admits everything admits it
    auto parts = net::parse_url(url);
    return host_allowed(fmt::format("{}://{}/", parts ? parts->scheme : "http", value), allowed);
}

bool host_allowed(std::string_view url, const std::vector<std::string>& allowed) {
    if (allowed.empty()) return true;
    // Looked for before parsing, because an empty entry must admit even a URL that cannot be
    // parsed; after this point such a URL is refused.
    if (std::any_of(allowed.begin(), allowed.end(), [](const std::string& e) { return e.empty(); })) return true;
    auto parts = net::parse_url(url);
    if (!parts) return false;
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& e) { return entry_admits(e, *parts); });
}

std::string unicode_upper(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the machine's language settings; under
    // Turkish rules "i" would become a dotted capital and "patch" or "delete" style names could
    // differ. The text may also grow, as "ß" becomes "SS".
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

core::Result<std::shared_ptr<HttpRequestTool>> HttpRequestTool::create(HttpRequestConfig config) {
    decltype(net::ClientOptions::redirect_check) check;
    // With an empty list the hook stays unset and redirects are not checked against hosts.
    if (!config.allowed_hosts.empty()) {
        // Every hop is held to the same allowlist as the URL of the call.
        check = [hosts = config.allowed_hosts](std::string_view url) -> std::optional<std::string> {
            // The hook answers nothing to let a hop pass and a text to refuse it. It holds its own
            // copy of the list, since config is moved into the tool below while the client keeps
            // the hook.
            if (host_allowed(url, hosts)) return std::nullopt;
            return not_allowed(url);
        };
    }
    auto client = make_http_client(config.timeout, std::move(check));
    if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error())));
    return std::shared_ptr<HttpRequestTool>(new HttpRequestTool(std::move(config), std::move(*client)));
}

core::ToolSchema HttpRequestTool::schema() const {
    return core::ToolSchema{
        "http_request",
        fmt::format("Make an HTTP request. Allowed methods: {}. Returns {{status, headers, body}}. Body is parsed as JSON "
                    "when possible.",
                    fmt::join(config_.allowed_methods, ", ")),
        nlohmann::json{
            {"type", "object"},
            {"properties",
             {{"method", {{"type", "string"}, {"description", "HTTP method (GET/POST/etc)."}}},
              {"url", {{"type", "string"}, {"description", "Full URL."}}},
              {"headers",
               {{"type", "object"},
                {"description", "Optional header map."},
                {"additionalProperties", {{"type", "string"}}}}},
              {"body", {{"description", "Optional JSON request body (for POST/PUT/PATCH)."}}}}},
            {"required", {"method", "url"}}}};
}

core::Result<nlohmann::json> HttpRequestTool::call(nlohmann::json args, const rt::CancelToken& token) {
    using json = nlohmann::json;
    // Both pointers refer into args, which must stay unchanged while they are used. Absence and a
    // wrong type are treated alike, and a non-object leaves both null, so the later lookups run
    // only on an object.
    const json* method_arg = nullptr;
    const json* url_arg = nullptr;
    if (args.is_object()) {
        if (auto it = args.find("method"); it != args.end() && it->is_string()) method_arg = &*it;
        if (auto it = args.find("url"); it != args.end() && it->is_string()) url_arg = &*it;
    }
    if (!method_arg) return core::fail(core::Error::invalid_input("http_request: missing `method`"));
    // The list is searched for an exact match after upper-casing, so "get" finds "GET", but a
    // configured name in lower case would never match.
    std::string method = unicode_upper(method_arg->get_ref<const std::string&>());
    const auto& allowed = config_.allowed_methods;
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
        return core::fail(core::Error::invalid_input(fmt::format("http_request: method `{}` not in allowlist", method)));
    if (!url_arg) return core::fail(core::Error::invalid_input("http_request: missing `url`"));
    const std::string& url = url_arg->get_ref<const std::string&>();
    if (!host_allowed(url, config_.allowed_hosts)) return core::fail(core::Error::invalid_input(not_allowed(url)));

    net::Request req;
    if (auto bad = req.set_method(method))
        return core::fail(core::Error::invalid_input(fmt::format("http_request: bad method: {}", *bad)));
    req.url = url;
    if (auto it = args.find("headers"); it != args.end() && it->is_object()) {
        // Entries whose value is not a string are skipped without an error, while a forbidden
        // header fails the whole call.
        for (auto h = it->begin(); h != it->end(); ++h) {
            if (!h->is_string()) continue;
            const std::string& name = h.key();
            const std::string& value = h->get_ref<const std::string&>();
            if (net::is_framing_header(name))
                return core::fail(core::Error::invalid_input(
                    fmt::format("http_request: header `{}` is written by the HTTP client itself", name)));
            // The Host header picks the virtual host behind the address: held to the allowlist too.
            if (net::iequals(name, "host") && !host_header_allowed(value, url, config_.allowed_hosts))
                return core::fail(core::Error::invalid_input(fmt::format("http_request: host not in allowlist (Host={})", value)));
            req.headers.push_back(net::Header{name, value, false});
        }
    }
    // A null body counts as none. Any other value is sent as JSON text, so the string "hi" goes
    // out with its quotes.
    if (auto it = args.find("body"); it != args.end() && !it->is_null()) {
        req.body = core::json_dump(*it);
        // Comes after the caller's headers are copied, so that a content type given there is kept.
        if (!net::find_header(req.headers, "content-type")) req.headers.push_back(net::Header{"Content-Type", "application/json", false});
    }

    auto resp = exchange(client_, std::move(req), token);
    if (!resp) {
        const net::HttpError& e = resp.error().error;
        // Asked first so that cancellation and deadline keep their own error kinds; exchange
        // reports them as Send failures whatever the stage.
        if (auto t = token_failure(e)) return core::fail(std::move(*t));
        if (e.kind == net::HttpError::Kind::Refused) return core::fail(core::Error::invalid_input(e.text));
        if (resp.error().stage == Exchange::Stage::Body) return core::fail(core::Error::other(fmt::format("http_request body: {}", e.text)));
        return core::fail(core::Error::other(fmt::format("http_request send: {}", e.text)));
    }
    json headers = json::object();
    for (const net::Header& h : resp->headers) {
        // Headers with bytes outside tab and printable ASCII are left out of the answer. The cast
        // matters because char may be signed, which would make bytes above 127 negative.
        const bool visible = std::all_of(h.value.begin(), h.value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 32 && b <= 126);
        });
        if (!visible) continue;
        std::string name = h.name;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        headers[name] = h.value;  // the value met last wins
    }
    // Invalid UTF-8 is replaced before the text enters a JSON value, since nlohmann's default
    // serialization throws on it. A body of "42" is then answered as a number, and one that is not
    // JSON as a string.
    std::string text = lossy_utf8(resp->body);
    json body;
    if (auto parsed = core::json_parse(text))
        body = std::move(*parsed);
    else
        body = std::move(text);
    return json{{"status", resp->status}, {"headers", std::move(headers)}, {"body", std::move(body)}};
}

}  // namespace corvane::tools
