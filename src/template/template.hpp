// Templates in Jinja syntax: compiled once, rendered any number of times, from any thread.
//
// Settings: the standard delimiters ({{ }}, {% %}, {# #}) with `-` white-space control; strict
// undefined values (printing, testing, iterating or reaching into an undefined value fails;
// `is defined`, `is undefined` and `default` work on it); no automatic escaping; one line ending
// at the very end of the source is dropped and every other character of the text is kept.
// Values print as Python prints them (None, True, 1.5, ['a', 1]), as Jinja users expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace corvane::tmpl {

struct CompiledTemplate;
using core::TemplateError;

class Template {
public:
    static constexpr std::size_t kDefaultOutputLimit = std::size_t(256) << 20;

    // Failures are `TemplateError`s whose kind is "syntax error", "undefined value",
    // "invalid operation", "invalid value" or "limit exceeded", with the template name and line.
    // Compiles `source` under `name`, the name that error messages quote.
    static std::expected<Template, TemplateError> compile(std::string_view source, std::string_view name = "<string>");
    // Renders with `vars` as the variables: an object's members are the top-level names; any
    // other value gives no variables. Names missing from `vars` are looked up in `defaults`
    // (when it is an object), so layered variables need no merged copy.
    std::expected<std::string, TemplateError> render(const nlohmann::json& vars,
                                                     std::size_t output_limit = kDefaultOutputLimit) const;
    std::expected<std::string, TemplateError> render(const nlohmann::json& vars, const nlohmann::json& defaults,
                                                     std::size_t output_limit = kDefaultOutputLimit) const;

private:
    explicit Template(std::shared_ptr<const tmpl::CompiledTemplate> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const tmpl::CompiledTemplate> impl_;
};

}  // namespace corvane::tmpl
