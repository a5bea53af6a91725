// The Notion loader: pages given by id, or every page a database query returns, each flattened
// to text with Markdown marks for headings, list items, to-dos, quotes and code blocks. Only a
// page's own block list is read, not the children of its blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "loaders/loader.hpp"

namespace corvane::loaders {

inline constexpr std::string_view kNotionBaseUrl = "https://api.notion.com/v1";
inline constexpr std::string_view kNotionVersion = "2022-06-28";

struct NotionLoaderConfig {
    struct Database {
        std::string id;
    };
    std::variant<std::vector<std::string>, Database> source;  // page ids, or one database
    std::optional<std::size_t> max_pages;                     // none: no cap
    std::string api_key;
    std::string base_url{kNotionBaseUrl};
    std::chrono::seconds timeout{30};
};

// The first non-empty title property of a page object (properties in key order).
std::optional<std::string> notion_page_title(const nlohmann::json& page);
// One block as a line of text ("" when it carries no text).
std::string notion_block_line(const nlohmann::json& block);

LoaderResult<Documents> load_notion(const NotionLoaderConfig& config);

}  // namespace corvane::loaders
