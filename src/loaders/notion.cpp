/*
 * Collects page references first, then reads each page's blocks into one document. load_notion
 * gets the references either from given ids, with one request each for the title, or by paging
 * through a database query. Both paged listings follow the same cycle: more_pages pulls the next
 * cursor out of a response, a PagingGuard is given the progress and that cursor and may end the
 * load with an error, and the cursor goes into the next request. A failed listing request fails
 * the whole load, and documents already built are dropped with it.
 */
#include "loaders/notion.hpp"

#include <fmt/format.h>

#include "loaders/net_common.hpp"
#include "net/http.hpp"

namespace corvane::loaders {
namespace {

struct PageRef {
    std::string id;          // as listed or given
    std::string path_id;     // as it goes into request paths
    std::optional<std::string> title;
};

// The path must begin with a slash, as the trailing ones of base_url are trimmed. The request
// starts out as a GET and has its method replaced, which is how the database query becomes a POST.
net::Request notion_request(const NotionLoaderConfig& config, net::Method method, std::string_view path) {
    net::Request r = net::Request::get(fmt::format("{}{}", trim_trailing_slashes(config.base_url), path));
    r.method = method;
    r.headers.push_back(net::bearer_auth(config.api_key));
    r.header("Notion-Version", std::string(kNotionVersion));
    return r;
}

// Joins the runs with nothing between them and drops their styling; a run without a string
// plain_text is skipped.
std::string plain_text(const nlohmann::json& runs) {
    std::string out;
    if (!runs.is_array()) return out;
    for (const auto& run : runs)
        if (run.is_object())
            if (auto t = run.find("plain_text"); t != run.end() && t->is_string()) out += t->get_ref<const std::string&>();
    return out;
}

// True only when has_more is true and next_cursor is a string; otherwise cursor is left untouched.
// A response that promises more but gives no cursor ends the listing, as there is no place to
// continue from.
bool more_pages(const nlohmann::json& body, std::string& cursor) {
    if (!body.is_object()) return false;
    auto more = body.find("has_more");
    auto next = body.find("next_cursor");
    if (more == body.end() || !more->is_boolean() || !more->get<bool>() || next == body.end() || !next->is_string())
        return false;
    cursor = next->get<std::string>();
    return true;
}

}  // namespace

std::optional<std::string> notion_page_title(const nlohmann::json& page) {
    if (!page.is_object()) return std::nullopt;
    auto props = page.find("properties");
    if (props == page.end() || !props->is_object()) return std::nullopt;
    for (const auto& [key, prop] : props->items()) {  // keys in byte order
        if (!prop.is_object()) continue;
        auto type = prop.find("type");
        // The property is found by its type, as its name differs between databases. A non-string
        // type compares unequal and is skipped.
        if (type == prop.end() || *type != "title") continue;
        auto title = prop.find("title");
        // A title property of the wrong shape ends the search, while one with empty text lets it
        // go on to the next property.
        if (title == prop.end() || !title->is_array()) return std::nullopt;
        std::string text = plain_text(*title);
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

std::string notion_block_line(const nlohmann::json& block) {
    if (!block.is_object()) return {};
    auto type_it = block.find("type");
    if (type_it == block.end() || !type_it->is_string()) return {};
    const std::string& type = type_it->get_ref<const std::string&>();
    // A block keeps its payload under a key named after its type, as in {"type": "quote", "quote":
    // {"rich_text": []}}.
    auto value_it = block.find(type);
    if (value_it == block.end() || !value_it->is_object()) return {};
    const nlohmann::json& value = *value_it;
    auto rich = value.find("rich_text");
    if (rich == value.end() || !rich->is_array()) return {};
    const std::string text = plain_text(*rich);
    // The mark makes the line non-empty, so a heading or list item without text still gets a line,
    // whereas an empty paragraph reaches the last return as an empty string and the caller drops
    // it.
    if (type == "heading_1") return "# " + text;
    if (type == "heading_2") return "## " + text;
    if (type == "heading_3") return "### " + text;
    if (type == "bulleted_list_item") return "- " + text;
    // Each item gets "1.", as a block seen alone does not tell its place in the list.
    if (type == "numbered_list_item") return "1. " + text;
    if (type == "to_do") {
        auto checked = value.find("checked");
        const bool done = checked != value.end() && checked->is_boolean() && checked->get<bool>();
        return fmt::format("- [{}] {}", done ? "x" : " ", text);
    }
    if (type == "quote") return "> " + text;
    if (type == "code") {
        auto lang = value.find("language");
        return fmt::format("```{}\n{}\n```", lang != value.end() && lang->is_string() ? lang->get<std::string>() : "", text);
    }
    return text;
}

LoaderResult<Documents> load_notion(const NotionLoaderConfig& config) {
    auto client = make_client(config.timeout);
    if (!client) return std::unexpected(std::move(client.error()));

    std::vector<PageRef> refs;
    if (const auto* ids = std::get_if<std::vector<std::string>>(&config.source)) {
        for (const std::string& id : *ids) {
            if (config.max_pages && refs.size() >= *config.max_pages) break;
            // The title is a nicety: any failure only leaves it out.
            std::optional<std::string> title;
            if (auto r = client->send(notion_request(config, net::Method::Get, "/pages/" + id)); r && r->success()) {
                if (auto page = parse_json_body(r->body)) title = notion_page_title(*page);
            }
            refs.push_back({id, id, std::move(title)});
        }
    } else {
        const std::string& db = std::get<NotionLoaderConfig::Database>(config.source).id;
        PagingGuard paging("notion db query", config.max_pages);
        std::optional<std::string> cursor;
        // Set when max_pages is reached. The break there leaves only the loop over the results, so
        // this flag is what stops the paging.
        bool complete = false;
        while (!complete) {
            // With 100 entries to a response, 250 rows take three requests. The first goes without
            // start_cursor.
            nlohmann::json body = {{"page_size", 100}};
            if (cursor) body["start_cursor"] = *cursor;
            net::Request r = notion_request(config, net::Method::Post, "/databases/" + db + "/query");
            r.body = body.dump();
            r.header("Content-Type", "application/json");
            auto page = get_json(*client, std::move(r), "notion db query");
            if (!page) return std::unexpected(std::move(page.error()));
            if (auto results = page->is_object() ? page->find("results") : page->end();
                page->is_object() && results != page->end() && results->is_array()) {
                for (const auto& e : *results) {
                    if (!e.is_object()) continue;
                    auto id = e.find("id");
                    if (id == e.end() || !id->is_string()) continue;
                    // A listed id is the service's value: it may name a page and nothing else.
                    refs.push_back({id->get<std::string>(), path_segment(id->get_ref<const std::string&>()),
                                    notion_page_title(e)});
                    // Entries without a string id were skipped above and do not count. With a cap
                    // of 150 and full responses, the second response is left after its 50th entry.
                    if (config.max_pages && refs.size() >= *config.max_pages) {
                        complete = true;
                        break;
                    }
                }
            }
            std::string next;
            if (complete || !more_pages(*page, next)) break;
            if (auto more = paging.next_page(refs.size()); !more) return std::unexpected(std::move(more.error()));
            if (auto used = paging.use_cursor(next); !used) return std::unexpected(std::move(used.error()));
            cursor = std::move(next);
        }
    }

    Documents docs;
    for (PageRef& ref : refs) {
        std::string content;
        std::optional<std::string> cursor;
        // Progress of a page's block listing is the lines it adds.
        PagingGuard block_paging("notion blocks");
        // Counts blocks that gave text, so a code block of many lines adds one.
        std::size_t lines = 0;
        for (;;) {
            std::string path = fmt::format("/blocks/{}/children?page_size=100", ref.path_id);
            // The cursor goes into a query string here and so is percent-encoded; the database
            // query sends it in a JSON body, where dump does the quoting.
            if (cursor) path += "&start_cursor=" + percent_encode(*cursor);
            auto page = get_json(*client, notion_request(config, net::Method::Get, path), "notion blocks");
            if (!page) return std::unexpected(std::move(page.error()));
            if (page->is_object())
                if (auto results = page->find("results"); results != page->end() && results->is_array())
                    for (const auto& block : *results)
                        if (std::string line = notion_block_line(block); !line.empty()) {
                            if (!content.empty()) content += '\n';
                            content += line;
                            ++lines;
                        }
            std::string next;
            if (!more_pages(*page, next)) break;
            if (auto more = block_paging.next_page(lines); !more) return std::unexpected(std::move(more.error()));
            if (auto used = block_paging.use_cursor(next); !used) return std::unexpected(std::move(used.error()));
            cursor = std::move(next);
        }
        core::Document d;
        // Documents carry the id as listed or given; path_id serves requests only. A page without
        // any text still yields a document, with empty content.
        d.id = ref.id;
        d.content = std::move(content);
        nlohmann::json meta = nlohmann::json::object();
        meta["source"] = "notion:" + ref.id;
        meta["page_id"] = ref.id;
        if (ref.title) meta["title"] = *ref.title;
        d.metadata = std::move(meta);
        docs.push_back(std::move(d));
    }
    return docs;
}

}  // namespace corvane::loaders
