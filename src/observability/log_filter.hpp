// The level filter of trace export: comma-separated directives, each a bare level ("info") or
// "target=level" ("corvane_graph=debug"). A target matches its own module path and every path
// below it ("corvane_graph" matches "corvane_graph::scheduler"); the longest matching target wins,
// and a bare level applies where no target matches. Levels: off, error, warn, info, debug, trace
// (any case).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/trace.hpp"

namespace corvane::observability {

// The environment variable the export set-up reads the directives from.
inline constexpr const char* kLogFilterVariable = "CORVANE_LOG";

class LogFilter {
public:
    // The parse error's text on failure (e.g. "invalid level `loud` in directive `x=loud`").
    static std::expected<LogFilter, std::string> parse(std::string_view directives);

    // The most verbose level any directive admits (Error when all are off).
    core::trace::Level max_level() const noexcept { return max_; }
    bool enabled(core::trace::Level level, std::string_view target) const noexcept;

private:
    struct Directive {
        std::string target;  // empty: the default
        int level;           // 0 off .. 5 trace
    };
    std::vector<Directive> directives_;  // most specific first
    int default_level_ = 0;
    core::trace::Level max_ = core::trace::Level::Error;
};

}  // namespace corvane::observability
