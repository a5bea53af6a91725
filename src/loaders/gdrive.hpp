// The Google Drive loader: files listed through the Drive API (version 3); Google Docs, Sheets
// and Slides exported as text or CSV, textual uploads downloaded as they are, other files skipped
// or kept as metadata-only documents. The caller obtains and refreshes the OAuth2 access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"

namespace corvane::loaders {

inline constexpr std::string_view kDriveBaseUrl = "https://www.googleapis.com/drive/v3";

struct GoogleDriveLoaderConfig {
    std::optional<std::size_t> max_files = 500;  // none: no cap
    std::string access_token;
    std::string base_url{kDriveBaseUrl};
    std::vector<std::string> mime_types;  // empty: any
    std::optional<std::string> query;
    std::optional<std::string> folder_id;
    std::chrono::seconds timeout{30};
    bool include_binaries = false;
};

LoaderResult<Documents> load_google_drive(const GoogleDriveLoaderConfig& config);

}  // namespace corvane::loaders
