// The HTML file loader: an HTML file (or inline HTML) as one plain-text document with its title.
#pragma once

#include <optional>
#include <string>

#include "loaders/loader.hpp"

namespace corvane::loaders {

struct HtmlLoader final : Loader {
    std::optional<std::string> path;
    std::optional<std::string> html;  // used for the text when given; `path` then only names the source
    bool strip_boilerplate = true;
    HtmlLoader(std::optional<std::string> p, std::optional<std::string> h, bool strip)
        : path(std::move(p)), html(std::move(h)), strip_boilerplate(strip) {}
    LoaderResult<Documents> load() const override;
};

}  // namespace corvane::loaders
