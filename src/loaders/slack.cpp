/*
 * Turns a Slack channel's history into documents, one request per page of messages and, when
 * asked, one more for each message that has replies. Every request goes through a shared helper
 * that builds the URL, adds the bearer token and treats a reply without a true "ok" as an error.
 * Messages and replies are converted by the same function and counted against the same cap, with
 * replies placed directly after their parent. Paging follows the cursor in each response until it
 * is absent or empty, and any failed call ends the load.
 */
#include "loaders/slack.hpp"

#include <fmt/format.h>

#include "loaders/net_common.hpp"
#include "net/http.hpp"

namespace corvane::loaders {
namespace {

// One Web API call: the status and "ok" checks of both methods.
LoaderResult<core::ParsedJson> call(const net::HttpClient& client, const SlackLoaderConfig& config, std::string_view method,
                                    const std::vector<std::pair<std::string_view, std::string>>& params) {
    std::string url = fmt::format("{}/{}", trim_trailing_slashes(config.base_url), method);
    // The first parameter follows a question mark, and later ones an ampersand.
    char sep = '?';
    for (const auto& [name, value] : params) {
        url += sep;
        url += form_encode(name);
        url += '=';
        url += form_encode(value);
        sep = '&';
    }
    net::Request r = net::Request::get(std::move(url));
    r.headers.push_back(net::bearer_auth(config.api_key));
    auto body = get_json(client, std::move(r), fmt::format("slack {}", method));
    if (!body) return body;
    const auto ok = body->is_object() ? body->find("ok") : body->end();
    // Slack reports API failures in the body, often with a successful HTTP status, so the flag has
    // to be checked too. A body with ok false and error "channel_not_found" gives a message ending
    // in that word; without an error string it ends in "unknown".
    if (!body->is_object() || ok == body->end() || !ok->is_boolean() || !ok->get<bool>()) {
        const std::string* error = string_member(*body, "error");
        return std::unexpected(
            LoaderError::other(fmt::format("slack {} api: {}", method, error ? *error : std::string("unknown"))));
    }
    return body;
}

}  // namespace

std::optional<core::Document> slack_message_document(const SlackLoaderConfig& config, const nlohmann::json& message) {
    const std::string* text = string_member(message, "text");
    if (!text || text->empty()) return std::nullopt;
    const std::string* ts = string_member(message, "ts");
    core::Document d;
    d.content = *text;
    // Timestamps identify messages only within a channel, hence the channel prefix. Without one
    // the document has no id.
    if (ts) d.id = fmt::format("{}:{}", config.channel_id, *ts);
    nlohmann::json meta = nlohmann::json::object();
    meta["channel"] = config.channel_id;
    if (const std::string* user = string_member(message, "user")) meta["user"] = *user;
    if (ts) meta["ts"] = *ts;
    if (const std::string* type = string_member(message, "type")) meta["type"] = *type;
    // Slack gives a thread's parent a thread_ts equal to its own ts, so the field is kept only
    // where the two differ, which marks a reply.
    if (const std::string* thread = string_member(message, "thread_ts"); thread && ts && *thread != *ts)
        meta["thread_ts"] = *thread;
    meta["source"] = fmt::format("slack:{}", config.channel_id);
    d.metadata = std::move(meta);
    return d;
}

LoaderResult<Documents> load_slack(const SlackLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    Documents docs;
    // Tested after each document is added, for messages and replies alike, so the load can stop in
    // the middle of a thread.
    const auto full = [&] { return config.max_messages && docs.size() >= *config.max_messages; };
    PagingGuard paging("slack conversations.history", config.max_messages);
    std::optional<std::string> cursor;
    for (;;) {
        std::vector<std::pair<std::string_view, std::string>> params{{"channel", config.channel_id}, {"limit", "100"}};
        if (cursor) params.emplace_back("cursor", *cursor);
        if (config.oldest) params.emplace_back("oldest", *config.oldest);
        if (config.latest) params.emplace_back("latest", *config.latest);
        auto page = call(*client, config, "conversations.history", params);
        if (!page) return std::unexpected(std::move(page.error()));

        if (auto messages = page->find("messages"); messages != page->end() && messages->is_array()) {
            for (const auto& message : *messages) {
                if (auto d = slack_message_document(config, message)) {
                    docs.push_back(std::move(*d));
                    if (full()) return docs;
                }
                // Reached even when the message itself made no document, so replies to a parent
                // without text are still loaded.
                if (!config.include_threads || !message.is_object()) continue;
                const auto count = message.find("reply_count");
                const std::string* ts = string_member(message, "ts");
                if (count == message.end() || !count->is_number_integer() || !ts) continue;
                // The JSON library stores integers as signed or unsigned, so each is read in its
                // own type; zero or a negative count means no request.
                if (count->is_number_unsigned() ? count->get<std::uint64_t>() == 0 : count->get<std::int64_t>() <= 0) continue;
                auto thread = call(*client, config, "conversations.replies",
                                   {{"channel", config.channel_id}, {"ts", *ts}, {"limit", "1000"}});
                if (!thread) return std::unexpected(std::move(thread.error()));
                auto replies = thread->find("messages");
                if (replies == thread->end() || !replies->is_array()) continue;
                // Starts at 1 because the replies method returns the parent message first, and
                // that one was already handled above.
                for (std::size_t i = 1; i < replies->size(); ++i) {
                    if (auto d = slack_message_document(config, (*replies)[i])) {
                        docs.push_back(std::move(*d));
                        if (full()) return docs;
                    }
                }
            }
        }

        static const auto kNext = nlohmann::json::json_pointer("/response_metadata/next_cursor");
        // A missing, non-string or empty cursor marks the last page. The contains test must come
        // first, since `at` throws on an absent path.
        if (!page->contains(kNext) || !page->at(kNext).is_string() || page->at(kNext).get_ref<const std::string&>().empty())
            return docs;
        std::string next = page->at(kNext).get<std::string>();
        // The running document count is given to the guard as the measure of progress between
        // pages.
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
        if (auto used = paging.use_cursor(next); !used) return std::unexpected(std::move(used.error()));
        // Moved only after the guard has looked at it; the next round sends it as the cursor
        // parameter.
        cursor = std::move(next);
    }
}

}  // namespace corvane::loaders
