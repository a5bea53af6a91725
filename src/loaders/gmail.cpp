/*
 * Reads one mailbox by listing message ids a page at a time and then fetching each message on its
 * own, since the loader takes only ids from the listing. load_gmail picks a body through
 * gmail_find_part_body, which walks the MIME tree and decodes candidates with gmail_decode_body,
 * and falls back to the snippet when that yields nothing. Headers are looked up with gmail_header
 * for both the metadata and the heading. The page token passes from each listing to the next
 * request, and a failed request ends the load with its error.
 */
#include "loaders/gmail.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "loaders/net_common.hpp"
#include "net/http.hpp"
#include "text/html_text.hpp"

namespace corvane::loaders {
namespace {

net::Request authorized_get(std::string url, const std::string& token) {
    net::Request r = net::Request::get(std::move(url));
    r.headers.push_back(net::bearer_auth(token));
    return r;
}

}  // namespace

std::optional<std::string> gmail_header(const nlohmann::json& headers, std::string_view name) {
    if (!headers.is_array()) return std::nullopt;
    for (const auto& h : headers) {
        if (!h.is_object()) continue;
        auto n = h.find("name");
        auto v = h.find("value");
        // An entry without a string name and value is passed over, so a later header of the same
        // name can still answer.
        if (n == h.end() || !n->is_string() || v == h.end() || !v->is_string()) continue;
        if (net::iequals(n->get_ref<const std::string&>(), name)) return v->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> gmail_decode_body(std::string_view data) {
    // White space removed (the Unicode set), then the URL-safe alphabet mapped onto the standard one.
    std::string text;
    text.reserve(data.size());
    std::size_t i = 0;
    // Steps by whole UTF-8 characters, because some white space takes several bytes; the bytes of
    // other characters are then copied one at a time.
    while (i < data.size()) {
        std::size_t next = i;
        const char32_t c = core::utf8_next(data, next);
        const std::size_t len = next - i;
        if (!core::is_white_space(c)) {
            for (std::size_t k = 0; k < len; ++k) {
                char ch = data[i + k];
                if (ch == '+' || ch == '/') ch = '!';  // not of the URL-safe alphabet: makes the decode fail
                else if (ch == '-') ch = '+';
                else if (ch == '_') ch = '/';
                text += ch;
            }
        }
        i += len;
    }
    std::optional<std::string> bytes;
    // First unpadded: the padding is implied by the length.
    if (text.find('=') == std::string::npos && text.size() % 4 != 1) {
        // Adds the "=" signs that bring the length to a multiple of 4: "SGk" has 3 characters,
        // becomes "SGk=" and decodes to "Hi", while a length of 8 gets none. Base64 never has a
        // remainder of 1, so that length is not tried here.
        std::string padded = text;
        padded.append((4 - padded.size() % 4) % 4, '=');
        if (auto d = core::base64_decode(padded)) bytes = std::move(*d);
    }
    if (!bytes) {
        // Text that carries its own padding skips the first attempt and is decoded as it stands.
        if (auto d = core::base64_decode(text)) bytes = std::move(*d);
    }
    // Bytes that are not UTF-8 count as no body, so the search in gmail_find_part_body moves on to
    // other parts.
    if (!bytes || !core::utf8_valid(*bytes)) return std::nullopt;
    return bytes;
}

// Tries the part itself before its children, and the children in order. In a tree holding a
// text/plain part and then a text/html part, `html` = false returns the first and true the second.
// A part of the right type whose data is missing or undecodable does not stop the search.
std::optional<std::string> gmail_find_part_body(const nlohmann::json& part, bool html) {
    if (!part.is_object()) return std::nullopt;
    const std::string mime = text_or_empty(part, "mimeType");
    if (mime == (html ? "text/html" : "text/plain")) {
        const auto ptr = nlohmann::json::json_pointer("/body/data");
        if (part.contains(ptr) && part.at(ptr).is_string())
            if (auto text = gmail_decode_body(part.at(ptr).get_ref<const std::string&>())) return text;
    }
    auto parts = part.find("parts");
    if (parts != part.end() && parts->is_array())
        for (const auto& p : *parts)
            if (auto found = gmail_find_part_body(p, html)) return found;
    return std::nullopt;
}

LoaderResult<Documents> load_gmail(const GmailLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::string base(trim_trailing_slashes(config.base_url));
    const std::string user = percent_encode(config.user_id);
    Documents docs;
    PagingGuard paging("gmail messages.list", config.max_messages);
    // Empty for the first request; afterwards it holds the token of the page to ask for.
    std::optional<std::string> token;
    for (;;) {
        std::string url = fmt::format("{}/gmail/v1/users/{}/messages?maxResults=100", base, user);
        if (config.query) url += "&q=" + percent_encode(*config.query);
        if (token) url += "&pageToken=" + percent_encode(*token);
        auto page = get_json(*client, authorized_get(std::move(url), config.access_token), "gmail messages.list");
        if (!page) return std::unexpected(std::move(page.error()));

        // A page without a "messages" array gives no ids, yet its nextPageToken is still followed
        // below.
        std::vector<std::string> ids;
        if (page->is_object())
            if (auto m = page->find("messages"); m != page->end() && m->is_array())
                for (const auto& e : *m)
                    if (e.is_object())
                        if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());

        for (const std::string& id : ids) {
            // With "metadata" the reply carries headers but no body, so the snippet becomes the
            // text.
            const std::string url = fmt::format("{}/gmail/v1/users/{}/messages/{}?format={}", base, user, path_segment(id),
                                                config.include_body ? "full" : "metadata");
            auto msg = get_json(*client, authorized_get(url, config.access_token), "gmail messages.get " + id);
            if (!msg) return std::unexpected(std::move(msg.error()));
            if (!msg->is_object() || !msg->contains("id") || !(*msg)["id"].is_string()) continue;
            const std::string message_id = (*msg)["id"].get<std::string>();
            const std::string thread_id = text_or_empty(*msg, "threadId");
            const std::string snippet = text_or_empty(*msg, "snippet");
            std::string labels;
            if (auto l = msg->find("labelIds"); l != msg->end() && l->is_array())
                for (const auto& e : *l)
                    if (e.is_string()) labels += (labels.empty() ? "" : ",") + e.get<std::string>();
            static const auto kHeaders = nlohmann::json::json_pointer("/payload/headers");
            // Looked up in place: a copy would be a value that frees itself by allocating.
            static const nlohmann::json kNoHeaders;
            // Without headers this refers to a null value, for which gmail_header returns nullopt.
            const nlohmann::json& headers = msg->contains(kHeaders) ? msg->at(kHeaders) : kNoHeaders;

            std::string body;
            auto payload = msg->find("payload");
            if (config.include_body && payload != msg->end()) {
                // Plain text is preferred; HTML is searched only when no plain part could be
                // decoded.
                if (auto plain = gmail_find_part_body(*payload, false)) {
                    body = std::move(*plain);
                } else if (auto html = gmail_find_part_body(*payload, true)) {
                    // Entities are decoded after the tags are gone, so that "&lt;b&gt;" ends up as
                    // the text "<b>" and is not removed as a tag.
                    body = text::decode_html_entities(text::html_to_text(*html, true));
                }
            }
            if (body.empty()) body = snippet;

            core::Document d;
            d.id = fmt::format("gmail:{}/{}", config.user_id, message_id);
            nlohmann::json meta = nlohmann::json::object();
            meta["message_id"] = message_id;
            if (!thread_id.empty()) meta["thread_id"] = thread_id;
            // A header that is absent or empty leaves no key.
            for (const auto& [key, header] : {std::pair{"from", "From"}, {"to", "To"}, {"subject", "Subject"}, {"date", "Date"}})
                if (auto v = gmail_header(headers, header); v && !v->empty()) meta[key] = *v;
            if (!labels.empty()) meta["labels"] = labels;
            meta["snippet"] = snippet;
            meta["source"] = *d.id;
            const auto subject = gmail_header(headers, "Subject");
            d.content = subject && !subject->empty() ? fmt::format("# {}\n\n{}", *subject, body) : std::move(body);
            d.metadata = std::move(meta);
            docs.push_back(std::move(d));
            // Tested after each message, so the remaining ids of the page are not fetched once the
            // cap is reached.
            if (config.max_messages && docs.size() >= *config.max_messages) return docs;
        }

        std::string next = text_or_empty(*page, "nextPageToken");
        if (next.empty()) return docs;
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
        // The guard must see the token before the move below empties `next`.
        if (auto used = paging.use_cursor(next); !used) return std::unexpected(std::move(used.error()));
        token = std::move(next);
    }
}

}  // namespace corvane::loaders
