// The compiled form of a template: a tree of statements and expressions built once by the
// parser and walked by the renderer. Names are interned to small integers at compile time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/value.hpp"

namespace corvane::tmpl {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using Body = std::vector<std::unique_ptr<Stmt>>;

using FilterFn = Value (*)(RenderState&, const Value& subject, CallArgs& args);
using TestFn = bool (*)(RenderState&, const Value& subject, CallArgs& args);

enum class EK : std::uint8_t {
    Const, Name, List, Tuple, Dict, GetAttr, GetItem, Slice, Call, Filter, Test,
    Neg, Pos, Not, Bin, And, Or, Compare, Cond, Concat
};
enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
    EK kind;
    std::uint32_t line = 0;
    BinOp bin{};
    bool negate = false;      // Test: `is not`
    int sym = -1;             // Name
    std::string_view name;    // Name, GetAttr, Filter, Test
    Value constant;           // Const
    FilterFn filter = nullptr;
    TestFn test = nullptr;
    // Operands. GetAttr/GetItem/Call/Filter/Test: a[0] is the subject (null for the filter of
    // a filter block) and the rest are positional arguments; Slice: subject, start, stop, step
    // (each may be null); Dict: key, value pairs; Cond: body, condition, else (may be null).
    std::vector<ExprPtr> a;
    std::vector<std::pair<std::string_view, ExprPtr>> kw;
    std::vector<CmpOp> ops;   // Compare: one per operand after the first

    Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    // A chain of any length is a tree as deep: its nodes are destroyed with a loop, not recursion.
    ~Expr();
};

// Assignment target of `for` and `set`: a name, a tuple of targets, or `name.attr`.
struct Target {
    int sym = -1;
    std::string_view attr;              // set only for namespace assignment
    std::vector<Target> elems;          // non-empty for a tuple target
    bool tuple = false;
};

enum class SK : std::uint8_t { Text, Print, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, With };

struct MacroParam {
    int sym;
    std::string_view name;
    ExprPtr def;  // null: required
};

struct Stmt {
    SK kind;
    std::uint32_t line = 0;
    std::string_view text;   // Text; Macro: its name
    ExprPtr e;               // Print value, Set value, For iterable, CallBlock call, FilterBlock filter chain
    ExprPtr cond;            // For: `if` filter
    Target target;           // For, Set, SetBlock
    std::vector<std::pair<ExprPtr, Body>> branches;  // If: condition and body, elif included
    Body body;
    Body else_body;
    bool recursive = false;
    bool uses_loop = true;
    int macro_sym = -1;
    std::vector<MacroParam> params;  // Macro, CallBlock (caller's parameters)
    bool uses_varargs = false, uses_kwargs = false, uses_caller = false;
    std::vector<std::pair<Target, ExprPtr>> with_vars;  // With
};

struct CompiledTemplate {
    std::string source;                 // owns the text that views point into
    std::deque<std::string> strings;    // decoded string literals
    std::vector<std::string> symbols;   // interned names
    Body body;
    std::string name;
    int sym_loop = -1, sym_varargs = -1, sym_kwargs = -1, sym_caller = -1;
};

// Parser entry: fills `t` from `t.source`; throws Fault on a syntax error.
void parse_template(CompiledTemplate& t);

// Registries of built-in filters and tests (nullptr when unknown).
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

}  // namespace corvane::tmpl
