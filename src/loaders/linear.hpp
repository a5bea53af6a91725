// The Linear loader: issues through the GraphQL API, one fixed query followed page by page by its
// cursor, optionally filtered by team, workflow states and labels.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace corvane::loaders {

inline constexpr std::string_view kLinearBaseUrl = "https://api.linear.app/graphql";

inline constexpr std::string_view LINEAR_ISSUES_QUERY =
    "\nquery Issues($first: Int!, $after: String, $filter: IssueFilter) {\n"
    "  issues(first: $first, after: $after, filter: $filter) {\n"
    "    pageInfo { endCursor hasNextPage }\n"
    "    nodes {\n"
    "      id\n"
    "      identifier\n"
    "      title\n"
    "      description\n"
    "      url\n"
    "      createdAt\n"
    "      updatedAt\n"
    "      state { name }\n"
    "      team { name key }\n"
    "      labels { nodes { name } }\n"
    "    }\n"
    "  }\n"
    "}\n";

struct LinearIssuesLoaderConfig {
    std::string api_key;  // the whole Authorization value
    std::optional<std::string> team_key;
    std::vector<std::string> state_names;
    std::vector<std::string> label_names;
    std::size_t max_issues = 500;
    std::string base_url{kLinearBaseUrl};  // the endpoint itself
    std::chrono::seconds timeout{30};
};

// The "message" texts of a GraphQL "errors" array, in order.
std::vector<std::string> graphql_error_messages(const nlohmann::json& errors);

LoaderResult<Documents> load_linear(const LinearIssuesLoaderConfig& config);

}  // namespace corvane::loaders
