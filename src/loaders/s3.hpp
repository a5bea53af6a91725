// The S3 loader: the UTF-8 text objects of one bucket (optionally under a key prefix), listed with
// ListObjectsV2 and fetched one by one, every request signed with AWS Signature Version 4.
// Path-style addressing, so any S3-compatible server at `base_url` works.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loaders/loader.hpp"

namespace corvane::loaders {

struct S3LoaderConfig {
    std::string access_key_id;
    std::string secret_access_key;  // signing only, never sent
    std::string region;
    std::string bucket;
    std::optional<std::string> session_token;
    std::optional<std::string> prefix;
    std::vector<std::string> extensions;  // lower-case, each starting with "."; empty: any
    std::vector<std::string> exclude_paths{".git/", "node_modules/"};
    std::size_t max_files = 500;
    std::uint64_t max_file_size_bytes = 10485760;
    std::optional<std::string> base_url;  // none: the regional endpoint
    std::chrono::seconds timeout{30};
};

// The headers that sign one GET of `path` with `query`, in the order host, x-amz-content-sha256,
// x-amz-date, authorization, then x-amz-security-token when there is a session token.
std::vector<std::pair<std::string, std::string>> s3_sign_get(const S3LoaderConfig& config, std::string_view host,
                                                             std::string_view path, std::string_view query,
                                                             std::string_view region);

// Query-value encoding: A-Z a-z 0-9 "-._~" kept, every other byte "%XX" ("/" is "%2F").
std::string s3_uri_encode(std::string_view text);

// The text between the first <tag> and the next </tag>, as written; none without a match.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

LoaderResult<Documents> load_s3(const S3LoaderConfig& config);

}  // namespace corvane::loaders
