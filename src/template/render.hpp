// The tree-walking renderer: scopes, name lookup, expression evaluation and the helpers the
// filters share with it.
#pragma once

#include <string>
#include <vector>

#include "template/ast.hpp"

namespace corvane::tmpl {

// A scope. Loop bodies make one per iteration, so the first few names live inline.
struct Frame {
    Frame* parent = nullptr;

    const Value* find(int sym) const {
        for (std::size_t i = 0; i < inline_count_; ++i)
            if (inline_[i].first == sym) return &inline_[i].second;
        for (const auto& [k, v] : more_)
            if (k == sym) return &v;
        return nullptr;
    }
    void set(int sym, Value v) {
        if (Value* old = const_cast<Value*>(find(sym))) {
            *old = std::move(v);
        } else if (inline_count_ < kInline) {
            inline_[inline_count_++] = {sym, std::move(v)};
        } else {
            more_.emplace_back(sym, std::move(v));
        }
    }
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < inline_count_; ++i) f(inline_[i].first, inline_[i].second);
        for (const auto& [k, v] : more_) f(k, v);
    }

private:
    static constexpr std::size_t kInline = 3;
    std::pair<int, Value> inline_[kInline];
    std::size_t inline_count_ = 0;
    std::vector<std::pair<int, Value>> more_;
};

struct RenderState {
    const CompiledTemplate& tpl;
    const nlohmann::json* ctx = nullptr;       // an object, or null for no variables
    const nlohmann::json* fallback = nullptr;  // looked up after ctx (defaults such as partials)
    std::string* out = nullptr;
    Frame root;
    std::vector<Value> global_cache;
    std::vector<unsigned char> global_done;
    int call_depth = 0;
    std::vector<const Expr*> links;  // the evaluator's stack of chain links
    std::uint32_t line = 1;
    std::size_t output_limit;

    RenderState(const CompiledTemplate& t, const nlohmann::json* c, const nlohmann::json* fb, std::size_t limit);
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

}  // namespace corvane::tmpl
