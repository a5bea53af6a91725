// The tree-walking renderer: scopes, name lookup, expression evaluation and the helpers the
// filters share with it.
#pragma once

#include <string>
#include <vector>

#include "core/template/ast.hpp"

namespace corvane::core::tmpl {

struct Frame {
    Frame* parent = nullptr;
    std::vector<std::pair<int, Value>> vars;
    const Value* find(int sym) const {
        for (const auto& [k, v] : vars)
            if (k == sym) return &v;
        return nullptr;
    }
    void set(int sym, Value v) {
        for (auto& [k, old] : vars) {
            if (k == sym) {
                old = std::move(v);
                return;
            }
        }
        vars.emplace_back(sym, std::move(v));
    }
};

struct RenderState {
    const CompiledTemplate& tpl;
    const nlohmann::json* ctx = nullptr;  // an object, or null for no variables
    std::string* out = nullptr;
    Frame root;
    std::vector<Value> global_cache;
    std::vector<unsigned char> global_done;
    int call_depth = 0;
    std::uint32_t line = 1;
    std::size_t output_limit;

    RenderState(const CompiledTemplate& t, const nlohmann::json* c, std::size_t limit);
    Value lookup(int sym, const Frame& f);
};

Value eval(RenderState& st, const Expr& e, Frame& f);
void exec(RenderState& st, const Body& body, Frame& f);
// Renders `body` in a child scope of `parent` and returns the text.
std::string capture(RenderState& st, const Body& body, Frame& parent);

// Calls a value: a macro, a bound method, a global function, ...
Value call_value(RenderState& st, const Value& callee, CallArgs& args);
// `subject.name(args)` for the built-in methods of str, dict and list; false when no such method.
bool call_method(RenderState& st, const Value& subject, std::string_view name, CallArgs& args, Value& result);
bool has_method(const Value& subject, std::string_view name);

// Arithmetic and string operators with Python semantics.
Value binary_op(BinOp op, const Value& a, const Value& b);
Value slice(const Value& v, const Value* start, const Value* stop, const Value* step);
// `format % args` as Python's printf-style string formatting does it.
std::string percent_format(std::string_view format, const Value& args);
// Filters and tests by name, for `map`, `select` and friends.
Value apply_filter(RenderState& st, std::string_view name, const Value& subject, CallArgs& args);
bool apply_test(RenderState& st, std::string_view name, const Value& subject, CallArgs& args);
// Attribute path for `map(attribute=...)`, `sort(attribute=...)`: dotted names, numeric parts as indexes.
Value attribute_path(RenderState& st, const Value& v, std::string_view path);

}  // namespace corvane::core::tmpl
