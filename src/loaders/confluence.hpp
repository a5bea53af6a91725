// The Confluence loader: listed pages, or every page of one space, through the REST content API,
// each page's storage-format body as plain text. Cloud uses basic authentication (e-mail and API
// token), Server and Data Center a bearer personal access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace corvane::loaders {

struct ConfluenceLoaderConfig {
    struct Space {
        std::string key;
    };
    struct Basic {
        std::string email;
        std::string api_token;
    };
    struct Bearer {
        std::string token;
    };
    std::variant<std::vector<std::string>, Space> source;  // page ids, or one space
    std::optional<std::size_t> max_pages;
    std::string base_url;
    std::variant<Basic, Bearer> auth;
    std::chrono::seconds timeout{30};
};

// One page object as a document; none without an id or a body.
std::optional<core::Document> confluence_page_to_document(const nlohmann::json& page, const std::string& space_key);

LoaderResult<Documents> load_confluence(const ConfluenceLoaderConfig& config);

}  // namespace corvane::loaders
