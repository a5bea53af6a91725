/*
 * Pages through a JQL search and turns each issue it returns into one document. load_jira posts
 * the query page by page and issue_document builds content and metadata from each hit; a
 * description passes through adf_to_text, which flattens the node tree, and then tidy, which cuts
 * surplus blank lines. The offset start_at and the growing docs list carry the state between
 * pages. A failed request or paging check returns an error and drops the documents gathered so
 * far, while a page lacking the expected members ends the load with them.
 */
#include "loaders/jira.hpp"

#include <fmt/format.h>

#include "core/white_space.hpp"
#include "loaders/net_common.hpp"
#include "net/http.hpp"

namespace corvane::loaders {
namespace {

// Runs of three or more line feeds cut to two, then trimmed of white space.
std::string tidy(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (const char c : text) {
        // Counts the line feeds since the last other character, so the third and later ones of a
        // run are skipped: "a\n\n\n\nb" becomes "a\n\nb".
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) out += c;
    }
    return std::string(core::trim_white_space(out));
}

core::Document issue_document(const nlohmann::json& issue, std::string_view base) {
    static const nlohmann::json kNull;
    const std::string key = text_or_empty(issue, "key");
    const std::string id = text_or_empty(issue, "id");
    // The const operator[] must not be used on a missing key, so contains comes first. The static
    // null gives the reference something to bind to that outlives this call.
    const nlohmann::json& fields = issue.is_object() && issue.contains("fields") ? issue["fields"] : kNull;
    const std::string summary = text_or_empty(fields, "summary");

    // Both lists become one string joined by ", "; entries without a string value are skipped and
    // leave no stray separator.
    std::string labels, components;
    if (fields.is_object()) {
        if (auto l = fields.find("labels"); l != fields.end() && l->is_array())
            for (const auto& e : *l)
                if (e.is_string()) labels += (labels.empty() ? "" : ", ") + e.get<std::string>();
        if (auto c = fields.find("components"); c != fields.end() && c->is_array())
            for (const auto& e : *c)
                if (const std::string* name = string_member(e, "name")) components += (components.empty() ? "" : ", ") + *name;
    }
    std::string description;
    // Only an object is walked as a document tree; a null, absent or plain string description
    // leaves the text empty.
    if (fields.is_object())
        if (auto d = fields.find("description"); d != fields.end() && d->is_object()) {
            adf_to_text(*d, description);
            description = tidy(description);
        }

    core::Document doc;
    doc.id = "jira:" + key;
    doc.content = issue_content(key, summary, description);
    nlohmann::json meta = nlohmann::json::object();
    meta["issue_id"] = id;
    meta["issue_key"] = key;
    meta["summary"] = summary;
    meta["status"] = nested_text(fields, "status", "name");
    meta["priority"] = nested_text(fields, "priority", "name");
    meta["issuetype"] = nested_text(fields, "issuetype", "name");
    meta["assignee"] = nested_text(fields, "assignee", "displayName");
    meta["reporter"] = nested_text(fields, "reporter", "displayName");
    meta["labels"] = labels;
    meta["components"] = components;
    meta["created"] = text_or_empty(fields, "created");
    meta["updated"] = text_or_empty(fields, "updated");
    // The user info the issues were fetched by is the base's: a key adds nothing to it.
    meta["url"] = fmt::format("{}/browse/{}", address_without_password(base), key);
    meta["source"] = *doc.id;
    doc.metadata = std::move(meta);
    return doc;
}

}  // namespace

// Walks depth first and only appends, so a caller can collect several nodes in one string. The
// recursion is as deep as the JSON nests, which kMaxJsonDepth is there to bound.
void adf_to_text(const nlohmann::json& node, std::string& out) {
    if (!node.is_object() || node.empty()) return;
    const std::string* type_p = string_member(node, "type");
    const std::string type = type_p ? *type_p : std::string();
    const auto children = [&] {
        if (auto c = node.find("content"); c != node.end() && c->is_array())
            for (const auto& child : *c) adf_to_text(child, out);
    };
    static const nlohmann::json kNull;
    const nlohmann::json& attrs = node.contains("attrs") ? node["attrs"] : kNull;
    if (type == "text") {
        if (const std::string* t = string_member(node, "text")) out += *t;
    } else if (type == "hardBreak") {
        out += '\n';
    } else if (type == "mention") {
        // The display text wins; without it the mention shows as "@" and the id, and with neither
        // it adds nothing.
        if (const std::string* t = string_member(attrs, "text")) out += *t;
        else if (const std::string* id = string_member(attrs, "id")) out += "@" + *id;
    } else if (type == "emoji") {
        if (const std::string* t = string_member(attrs, "text")) out += *t;
        else if (const std::string* s = string_member(attrs, "shortName")) out += *s;
    } else if (type == "inlineCard" || type == "blockCard") {
        if (const std::string* u = string_member(attrs, "url")) out += *u;
    } else if (type == "paragraph" || type == "heading" || type == "listItem" || type == "codeBlock" ||
               type == "blockquote" || type == "panel" || type == "tableRow" || type == "rule") {
        // The line feed follows the children, so nested blocks add one each: a listItem holding a
        // paragraph "a" gives "a\n\n". Deeper nesting gives longer runs, which tidy cuts
        // afterwards.
        children();
        out += '\n';
    } else {
        // Containers such as lists, and nodes of an unknown or missing type, add nothing
        // themselves but still pass on the text below them.
        children();
    }
}

LoaderResult<Documents> load_jira(const JiraLoaderConfig& config) {
    auto client = make_named_client(config.timeout, "jira");
    if (!client) return std::unexpected(std::move(client.error()));
    Documents docs;
    // Returns before any request is sent; past this point docs.size() is below max_issues at the
    // start of each round, so the subtraction for maxResults cannot wrap.
    if (config.max_issues == 0) return docs;
    const std::string base(trim_trailing_slashes(config.base_url));
    const std::string url = base + "/rest/api/3/search";
    std::size_t start_at = 0;
    PagingGuard paging("jira", config.max_issues, 50);
    for (;;) {
        nlohmann::ordered_json body;
        body["fields"] = {"summary", "description", "status",  "priority", "issuetype", "assignee",
                          "reporter", "labels",     "components", "created", "updated"};
        body["jql"] = config.jql;
        // Asks only for what is still wanted: with max_issues 120 and full pages the requests are
        // for 50, 50 and 20.
        body["maxResults"] = std::min<std::size_t>(config.max_issues - docs.size(), 50);
        body["startAt"] = start_at;
        net::Request r = net::Request::post(url, body.dump());
        r.header("Authorization", config.authorization, true);
        r.header("Accept", "application/json");
        auto got = send_for_json(*client, std::move(r), "jira");
        if (!got) return std::unexpected(std::move(got.error()));
        const nlohmann::json& page = *got;
        if (!page.is_object()) return docs;
        auto issues = page.find("issues");
        if (issues == page.end() || !issues->is_array() || issues->empty()) return docs;
        for (const auto& issue : *issues) {
            // Holds the limit even when the service sends more issues than asked for.
            if (docs.size() >= config.max_issues) break;
            docs.push_back(issue_document(issue, base));
        }
        // Advances by the number received, not the number requested, so a service that caps its
        // pages at 30 is asked for offset 30 next and no issue is skipped.
        const std::size_t new_start = start_at + issues->size();
        auto total = page.find("total");
        if (total == page.end() || !total->is_number_integer()) return docs;
        // A signed total is tested for below zero before the cast, since a negative value would
        // turn into a huge unsigned one and keep the loop going. With total 120 the load goes on
        // at offset 100 and stops at 120.
        if (total->is_number_unsigned() ? total->get<std::uint64_t>() <= new_start
                                        : total->get<std::int64_t>() < 0 || std::uint64_t(total->get<std::int64_t>()) <= new_start)
            return docs;
        if (docs.size() >= config.max_issues) return docs;
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
        start_at = new_start;
    }
}

}  // namespace corvane::loaders
