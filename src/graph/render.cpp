/*
 * Renders a graph's sorted shape as a text outline or a Mermaid flowchart, and derives the labels
 * and ids that both need. Ids are computed from the name alone, so node lines and edge lines agree
 * on them without a shared table.
 */
#include "graph/render.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::graph {

// The result may view the caller's string, so the name must outlive it.
std::string_view display_label(std::string_view name) noexcept {
    if (name == kStart) return "Start";
    if (name == kEnd) return "End";
    return name;
}

std::string mermaid_id(std::string_view name) {
    std::string id;
    id.reserve(name.size() + 1);
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        // Explicit ASCII ranges keep the outcome independent of the locale and of the signedness
        // of char.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            id.push_back(c);
            ++i;
            continue;
        }
        id.push_back('_');
        // Skips the whole UTF-8 sequence, so a two-byte letter gives one underscore, not two.
        const std::size_t len = core::utf8_sequence_length(name, i);
        i += len == 0 ? 1 : len;  // a stray byte counts as one character
    }
    // For example, "my-node" becomes "my_node" and "2nd" becomes "n2nd".
    if (id.empty() || (id[0] >= '0' && id[0] <= '9')) id.insert(id.begin(), 'n');
    return id;
}

std::string graph_to_ascii(const GraphShape& shape) {
    std::string out = "corvane StateGraph\n";
    // The count includes the virtual start and end nodes when edges name them.
    fmt::format_to(std::back_inserter(out), "  nodes ({}):\n", shape.nodes.size());
    for (const std::string& n : shape.nodes) fmt::format_to(std::back_inserter(out), "    - {}\n", display_label(n));
    out += "  edges:\n";
    for (const auto& [from, to] : shape.static_edges) {
        fmt::format_to(std::back_inserter(out), "    {} -> {}\n", display_label(from), display_label(to));
    }
    for (const std::string& s : shape.conditional_sources) {
        fmt::format_to(std::back_inserter(out), "    {} -> ? (conditional)\n", display_label(s));
    }
    return out;
}

std::string graph_to_mermaid(const GraphShape& shape) {
    std::string out = "graph TD\n";
    for (const std::string& n : shape.nodes) {
        if (n == kStart) {
            fmt::format_to(std::back_inserter(out), "    {}(({}))\n", mermaid_id(n), display_label(n));
        } else if (n == kEnd) {
            fmt::format_to(std::back_inserter(out), "    {}(((End)))\n", mermaid_id(n));
        } else {
            fmt::format_to(std::back_inserter(out), "    {}[{}]\n", mermaid_id(n), display_label(n));
        }
    }
    for (const auto& [from, to] : shape.static_edges) fmt::format_to(std::back_inserter(out), "    {} --> {}\n", mermaid_id(from), mermaid_id(to));
    for (const std::string& s : shape.conditional_sources) {
        const std::string id = mermaid_id(s);
        // Doubled braces are fmt's escape for single ones. A router on "plan" gives "plan_q{?}"
        // and a dotted edge to it, once per source however many routers it has.
        fmt::format_to(std::back_inserter(out), "    {}_q{{?}}\n", id);
        fmt::format_to(std::back_inserter(out), "    {} -.-> {}_q\n", id, id);
    }
    return out;
}

}  // namespace corvane::graph
