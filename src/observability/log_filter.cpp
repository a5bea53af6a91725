/*
 * Turns a text of level directives into a filter and then decides for a level and target whether a
 * record passes. parse checks each directive, sorts the targets longest first and works out the
 * most verbose level; enabled relies on that order and stops at the first target that matches.
 * Levels are compared as integers, from 0 for off to 5 for trace.
 */
#include "observability/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

namespace corvane::observability {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Returns the position in kNames, which is the numeric level ("WARN" gives 2), or -1 for an
// unknown name.
int parse_level(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i)
        if (lower == kNames[i]) return i;
    return -1;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
    LogFilter f;
    bool any = false;
    std::size_t start = 0;
    // start may equal the size, which gives an empty last piece. For "info,x=debug" (12
    // characters) start goes 0, 5, 13, and 13 ends the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view d = trim(text.substr(start, comma - start));
        start = comma + 1;
        // Empty pieces are skipped, so a trailing comma does no harm; a text of nothing else fails
        // below as "no directives".
        if (d.empty()) continue;
        const std::size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
            const int level = parse_level(d);
            if (level < 0) return std::unexpected(fmt::format("invalid directive `{}`", d));
            // The last bare level in the text wins.
            f.default_level_ = level;
        } else {
            std::string_view target = trim(d.substr(0, eq));
            std::string_view level_text = trim(d.substr(eq + 1));
            const int level = parse_level(level_text);
            if (!valid_target(target)) return std::unexpected(fmt::format("invalid target in directive `{}`", d));
            if (level < 0) return std::unexpected(fmt::format("invalid level `{}` in directive `{}`", level_text, d));
            f.directives_.push_back({std::string(target), level});
        }
        any = true;
    }
    if (!any) return std::unexpected(std::string("no directives"));
    // The sort is stable, so of two directives for the same target the one written first is found
    // first.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    int max = f.default_level_;
    for (const auto& d : f.directives_) max = std::max(max, d.level);
    // Off is raised to 1, as max_level reports Error at the least.
    f.max_ = static_cast<core::trace::Level>(std::max(max, 1));
    return f;
}

bool LogFilter::enabled(core::trace::Level level, std::string_view target) const noexcept {
    const int want = static_cast<int>(level);
    for (const auto& d : directives_) {
        if (target.size() < d.target.size() || target.compare(0, d.target.size(), d.target) != 0) continue;
        // A prefix counts only at a module-path boundary.
        if (target.size() > d.target.size() && target.substr(d.target.size(), 2) != "::") continue;
        // The longest match decides even when it refuses: with "a=debug,a::b=off", nothing from
        // "a::b" passes.
        return want <= d.level;
    }
    return want <= default_level_;
}

}  // namespace corvane::observability
