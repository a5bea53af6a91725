/*
 * Fetches issues through a GraphQL query and turns each node into one document. load_linear builds
 * the filter once, then repeats the query with the cursor of the previous page until the limit is
 * reached or the service reports no further page. issue_document maps a node to content and
 * metadata, and graphql_error_messages supplies the text when a response carries errors. Any error
 * drops the documents gathered so far.
 */
#include "loaders/linear.hpp"

#include <fmt/format.h>

#include "loaders/net_common.hpp"
#include "net/http.hpp"

namespace corvane::loaders {
namespace {

core::Document issue_document(const nlohmann::json& node) {
    const std::string identifier = text_or_empty(node, "identifier");
    const std::string title = text_or_empty(node, "title");
    const std::string description = text_or_empty(node, "description");
    // Labels are kept in two forms filled in step, in response order: labels "bug" and "ui" give
    // the array ["bug","ui"] and the string "bug, ui". Entries without a string name appear in
    // neither.
    nlohmann::json names = nlohmann::json::array();
    std::string labels;
    if (node.is_object())
        if (auto l = node.find("labels"); l != node.end() && l->is_object())
            if (auto n = l->find("nodes"); n != l->end() && n->is_array())
                for (const auto& e : *n)
                    if (auto name = e.is_object() ? e.find("name") : e.end(); e.is_object() && name != e.end() && name->is_string()) {
                        names.push_back(*name);
                        labels += (labels.empty() ? "" : ", ") + name->get<std::string>();
                    }
    core::Document d;
    d.id = "linear:" + identifier;
    d.content = issue_content(identifier, title, description);
    nlohmann::json meta = nlohmann::json::object();
    meta["issue_id"] = text_or_empty(node, "id");
    meta["identifier"] = identifier;
    meta["title"] = title;
    meta["state_name"] = nested_text(node, "state", "name");
    meta["team_name"] = nested_text(node, "team", "name");
    meta["labels"] = labels;
    meta["created_at"] = text_or_empty(node, "createdAt");
    meta["updated_at"] = text_or_empty(node, "updatedAt");
    meta["url"] = text_or_empty(node, "url");
    meta["source"] = *d.id;
    meta["labels_array"] = std::move(names);
    d.metadata = std::move(meta);
    return d;
}

}  // namespace

// Entries without a string message are skipped, so the result can be empty even when errors is
// not.
std::vector<std::string> graphql_error_messages(const nlohmann::json& errors) {
    std::vector<std::string> out;
    if (!errors.is_array()) return out;
    for (const auto& e : errors)
        if (e.is_object())
            if (auto m = e.find("message"); m != e.end() && m->is_string()) out.push_back(m->get<std::string>());
    return out;
}

LoaderResult<Documents> load_linear(const LinearIssuesLoaderConfig& config) {
    auto client = make_named_client(config.timeout, "linear");
    if (!client) return std::unexpected(std::move(client.error()));
    nlohmann::json filter = nlohmann::json::object();  // members in key order, as the body needs
    // The doubled braces matter: a list of key and value pairs becomes an object, whereas a single
    // pair in one brace level would become an array. A team key "ENG" gives
    // {"team":{"key":{"eq":"ENG"}}}.
    if (config.team_key) filter["team"] = {{"key", {{"eq", *config.team_key}}}};
    if (!config.state_names.empty()) filter["state"] = {{"name", {{"in", config.state_names}}}};
    if (!config.label_names.empty()) filter["labels"] = {{"some", {{"name", {{"in", config.label_names}}}}}};

    Documents docs;
    PagingGuard paging("linear issues", config.max_issues, 50);
    std::optional<std::string> after;
    // A limit of zero never enters the loop, so no request is sent and the result is empty. The
    // condition also keeps the subtraction for "first" from wrapping.
    while (docs.size() < config.max_issues) {
        nlohmann::json variables = nlohmann::json::object();
        // The first request has no cursor and so starts at the beginning; an empty filter is
        // likewise left out instead of being sent as {}.
        if (after) variables["after"] = *after;
        if (!filter.empty()) variables["filter"] = filter;
        variables["first"] = std::min<std::size_t>(config.max_issues - docs.size(), 50);
        const nlohmann::json body = {{"query", LINEAR_ISSUES_QUERY}, {"variables", std::move(variables)}};
        net::Request r = net::Request::post(config.base_url, body.dump());
        r.header("Authorization", config.api_key, true);
        auto got = send_for_json(*client, std::move(r), "linear");
        if (!got) return std::unexpected(std::move(got.error()));
        const nlohmann::json& page = *got;
        // Errors are looked at before data, so a response that carries both fails as a whole
        // instead of yielding partial results. Messages "a" and "b" read "linear graphql: a; b".
        if (page.is_object())
            if (auto errors = page.find("errors"); errors != page.end() && errors->is_array() && !errors->empty()) {
                std::string joined;
                for (const auto& m : graphql_error_messages(*errors)) joined += (joined.empty() ? "" : "; ") + m;
                return std::unexpected(LoaderError::other("linear graphql: " + joined));
            }
        // A pointer tells an absent issues member, which is an error, from one that is present but
        // not an object, such as null, which ends the load with the documents so far.
        const nlohmann::json* issues = nullptr;
        if (page.is_object())
            if (auto data = page.find("data"); data != page.end() && data->is_object())
                if (auto it = data->find("issues"); it != data->end()) issues = &*it;
        if (!issues) return std::unexpected(LoaderError::other("linear: missing data.issues in response"));
        if (!issues->is_object()) return docs;
        if (auto nodes = issues->find("nodes"); nodes != issues->end() && nodes->is_array())
            for (const auto& node : *nodes) {
                docs.push_back(issue_document(node));
                // Tested after each push, so a page longer than requested still stops exactly at
                // the limit.
                if (docs.size() >= config.max_issues) break;
            }
        auto info = issues->find("pageInfo");
        if (info == issues->end() || !info->is_object()) return docs;
        auto more = info->find("hasNextPage");
        auto cursor = info->find("endCursor");
        // The end checks must precede the dereferences. Comparing the JSON value with true also
        // treats a non-boolean such as 1 or "true" as no further page.
        if (more == info->end() || *more != true || docs.size() >= config.max_issues || cursor == info->end() ||
            !cursor->is_string())
            return docs;
        // Both checks must pass before the cursor is adopted: this one on the progress of the page
        // count, the next on the cursor itself, so that a service repeating its cursor cannot keep
        // the loop running.
        if (auto more = paging.next_page(docs.size()); !more) return std::unexpected(std::move(more.error()));
        if (auto used = paging.use_cursor(cursor->get<std::string>()); !used) return std::unexpected(std::move(used.error()));
        // Copied out because cursor points into this round's response, which is destroyed before
        // the next request is built.
        after = cursor->get<std::string>();
    }
    return docs;
}

}  // namespace corvane::loaders
