// The GitLab loaders: a project's issues, optionally with their notes, and the files of one ref's
// tree, through the REST API version 4 of the public service or a self-hosted instance.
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

inline constexpr std::string_view kGitlabBaseUrl = "https://gitlab.com/api/v4";

struct GitLabIssuesLoaderConfig {
    std::string token;
    std::string project;  // numeric id or URL-encoded path, used as given
    std::string base_url{kGitlabBaseUrl};
    std::string state = "all";
    bool include_notes = false;
    std::vector<std::string> labels;
    std::optional<std::size_t> max_issues = 1000;
    bool oauth = false;  // Authorization: Bearer instead of PRIVATE-TOKEN
    std::chrono::seconds timeout{30};
};

struct GitLabFilesLoaderConfig {
    std::string token;
    std::string project;
    std::string base_url{kGitlabBaseUrl};
    std::string git_ref = "main";
    std::vector<std::string> extensions;
    std::vector<std::string> exclude_paths = default_exclude_paths();
    std::optional<std::size_t> max_files = 500;
    std::uint64_t max_file_size_bytes = 1048576;
    bool oauth = false;
    std::chrono::seconds timeout{30};
};

LoaderResult<Documents> load_gitlab_issues(const GitLabIssuesLoaderConfig& config);
LoaderResult<Documents> load_gitlab_files(const GitLabFilesLoaderConfig& config);

}  // namespace corvane::loaders
