// The Jira loader: one JQL search through the REST API (version 3), each issue a document with a
// heading line of key and summary over its description as plain text. Serves Jira Cloud (Basic
// with e-mail and API token) and Data Center (Bearer personal access token) alike: they differ
// only in the Authorization value the caller prepares.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace corvane::loaders {

struct JiraLoaderConfig {
    std::string base_url;
    std::string authorization;  // the whole header value; a credential, never shown
    std::string jql;
    std::chrono::seconds timeout{30};
    std::size_t max_issues = 500;
};

// Appends the text of one Atlassian document node (and its children) to `out`.
void adf_to_text(const nlohmann::json& node, std::string& out);

LoaderResult<Documents> load_jira(const JiraLoaderConfig& config);

}  // namespace corvane::loaders
