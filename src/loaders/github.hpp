// The GitHub loaders: a repository's issues (pull requests included, marked "is_pull_request"),
// optionally with their comments, and the files of one ref's tree, through the REST API.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"
#include "loaders/net_common.hpp"

namespace corvane::loaders {

inline constexpr std::string_view kGithubBaseUrl = "https://api.github.com";

struct GithubIssuesLoaderConfig {
    std::string token;
    std::string owner;
    std::string repo;
    std::string state = "all";
    bool include_comments = false;
    std::vector<std::string> labels;
    std::optional<std::size_t> max_issues = 1000;
    std::string base_url{kGithubBaseUrl};
    std::chrono::seconds timeout{30};
};

struct GithubFilesLoaderConfig {
    std::string token;
    std::string owner;
    std::string repo;
    std::string ref = "main";
    std::vector<std::string> extensions;  // lower-case, each starting with "."; empty: any
    std::vector<std::string> exclude_paths = default_exclude_paths();
    std::optional<std::size_t> max_files = 500;
    std::uint64_t max_file_size_bytes = 1048576;
    std::string base_url{kGithubBaseUrl};
    std::chrono::seconds timeout{30};
};

// `text` without the characters of the Unicode White_Space property.
std::string remove_whitespace(std::string_view text);

// The text of a repository file the contents API returned: its string "content" member, base64
// (white space ignored) unless the "encoding" member names another encoding. nullopt when there
// is no such member, or its base64 does not decode to UTF-8.
std::optional<std::string> repository_file_text(const nlohmann::json& body);

LoaderResult<Documents> load_github_issues(const GithubIssuesLoaderConfig& config);
LoaderResult<Documents> load_github_files(const GithubFilesLoaderConfig& config);

}  // namespace corvane::loaders
