/*
 * Compiles template source into a shared read-only program and renders it to a string, turning
 * parser and renderer failures into TemplateError results. compile fills a CompiledTemplate, lets
 * parse_template complete it and hands it on as a pointer to const. A render builds its own
 * RenderState over that program and runs exec on the body. Faults are translated by to_error,
 * standard exceptions by std_error.
 */
#include "template/template.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "template/pystr.hpp"
#include "template/render.hpp"

namespace corvane::tmpl {
namespace {

TemplateError to_error(const tmpl::Fault& f, std::string_view name, std::uint32_t fallback_line) {
    std::string_view kind = "invalid operation";
    switch (f.kind) {
        case tmpl::FaultKind::Syntax: kind = "syntax error"; break;
        case tmpl::FaultKind::Undefined: kind = "undefined value"; break;
        case tmpl::FaultKind::Type: kind = "invalid operation"; break;
        case tmpl::FaultKind::Value: kind = "invalid value"; break;
        case tmpl::FaultKind::Limit: kind = "limit exceeded"; break;
    }
    return TemplateError(std::string(kind), f.message, std::string(name), f.line ? f.line : fallback_line);
}

// What the renderer's own checks cannot rule out (memory running out) or did not foresee is still
// an error of this template: no exception leaves the renderer.
TemplateError std_error(const std::exception& e, std::string_view name, std::uint32_t line) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return TemplateError("limit exceeded", "out of memory", std::string(name), line);
    if (dynamic_cast<const std::length_error*>(&e)) {
        return TemplateError("limit exceeded", "a value too large to build", std::string(name), line);
    }
    return TemplateError("invalid operation", e.what(), std::string(name), line);
}

}  // namespace

std::expected<Template, TemplateError> Template::compile(std::string_view source, std::string_view name) {
    auto impl = std::make_shared<tmpl::CompiledTemplate>();
    impl->name = std::string(name);
    if (!tmpl::valid_utf8(source)) {
        return std::unexpected(TemplateError("syntax error", "template source is not valid UTF-8", impl->name, 1));
    }
    // parse_template is given only impl, so the name and the source must be in place before it
    // runs.
    impl->source = std::string(source);
    try {
        tmpl::parse_template(*impl);
    } catch (const tmpl::Fault& f) {
        return std::unexpected(to_error(f, name, 1));
    } catch (const std::exception& e) {
        return std::unexpected(std_error(e, impl->name, 1));
    }
    return Template(std::move(impl));
}

std::expected<std::string, TemplateError> Template::render(const nlohmann::json& vars, std::size_t output_limit) const {
    // A null json is not an object, so the other overload turns it into no fallback at all.
    static const nlohmann::json none;
    return render(vars, none, output_limit);
}

std::expected<std::string, TemplateError> Template::render(const nlohmann::json& vars, const nlohmann::json& defaults,
                                                           std::size_t output_limit) const {
    const nlohmann::json* ctx = vars.is_object() ? &vars : nullptr;
    const nlohmann::json* fallback = defaults.is_object() ? &defaults : nullptr;
    tmpl::RenderState st(*impl_, ctx, fallback, output_limit);
    std::string out;
    out.reserve(impl_->source.size() + 64);
    // RenderState starts with a null output pointer, so this must come before exec. On failure the
    // partly filled string is dropped and only the error is returned.
    st.out = &out;
    try {
        tmpl::exec(st, impl_->body, st.root);
    } catch (const tmpl::Fault& f) {
        return std::unexpected(to_error(f, impl_->name, st.line));
    } catch (const std::exception& e) {
        return std::unexpected(std_error(e, impl_->name, st.line));
    }
    return out;
}

}  // namespace corvane::tmpl
