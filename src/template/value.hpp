// Runtime values of the template renderer. They follow Python's data model as Jinja exposes it:
// None, bool, int, float, str, list, tuple, dict, plus callables and a few stateful objects.
// Arrays and objects of the render context are borrowed, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::tmpl {

enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, Str, List, Tuple, Dict, Json, Object };

struct Value;
using ValueList = std::vector<Value>;
struct DictData;
class Object;
struct RenderState;

// The renderer's failures. `line` 0 means "not known yet": the evaluator fills it in.
enum class FaultKind { Syntax, Undefined, Type, Value, Limit };
struct Fault {
    FaultKind kind;
    std::string message;
    std::uint32_t line = 0;
};
[[noreturn]] void fail(FaultKind kind, std::string message);

struct Value {
    Kind kind = Kind::Undefined;
    // Str: already escaped (Markup), `escape` leaves it alone. Undefined: the lenient kind of an
    // `x if c` without else, which prints empty, is false and iterates as empty.
    bool safe = false;
    union {
        bool b;
        __int128 i;
        double f;
        const nlohmann::json* j;  // Kind::Json: a borrowed array or object
    };
    std::string_view s;          // Str text; Undefined: the text of the undefined-value error
    std::shared_ptr<const void> hold;  // owner of string storage, list, dict or object

    Value() : i(0) {}
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Lists, dicts and objects a template builds can nest without bound (`ns.x = [ns.x]` in a
    // loop): the last owner of one is freed with a loop, not one native frame per level.
    ~Value() {
        if (hold && kind >= Kind::List) release_later(std::move(hold));
    }
    static Value none() { Value v; v.kind = Kind::None; return v; }
    static Value boolean(bool x) { Value v; v.kind = Kind::Bool; v.b = x; return v; }
    static Value integer(__int128 x) { Value v; v.kind = Kind::Int; v.i = x; return v; }
    static Value flt(double x) { Value v; v.kind = Kind::Float; v.f = x; return v; }
    // A string whose storage outlives the render (the template source or the context).
    static Value str_view(std::string_view x) { Value v; v.kind = Kind::Str; v.s = x; return v; }
    static Value str(std::string x);
    static Value list(ValueList items, Kind kind = Kind::List);
    static Value dict(std::shared_ptr<DictData> d);
    static Value json(const nlohmann::json& j);  // scalars become native values
    static Value object(std::shared_ptr<Object> o);
    static Value undefined(std::string message);

    bool is_undefined() const { return kind == Kind::Undefined; }
    bool is_str() const { return kind == Kind::Str; }
    bool is_number() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }
    bool is_seq() const;      // list, tuple or borrowed array
    bool is_mapping() const;  // dict or borrowed object
    const ValueList& items() const { return *static_cast<const ValueList*>(hold.get()); }
    const DictData& dict_data() const { return *static_cast<const DictData*>(hold.get()); }
    Object& obj() const { return *const_cast<Object*>(static_cast<const Object*>(hold.get())); }
    double as_double() const { return kind == Kind::Float ? f : kind == Kind::Bool ? (b ? 1.0 : 0.0) : static_cast<double>(i); }
    __int128 as_int() const { return kind == Kind::Bool ? (b ? 1 : 0) : i; }

private:
    static void release_later(std::shared_ptr<const void> held) noexcept;
};

// Counts one level of a recursive walk over a value (printing, comparing, JSON); past
// kMaxValueDepth levels, or around a cycle through a namespace, the walk fails with a limit error.
class NestGuard {
public:
    NestGuard();
    ~NestGuard();
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;
};

struct DictData {
    std::vector<std::pair<Value, Value>> items;  // insertion order, keys unique by Python equality
    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    void set(Value key, Value v);
};

// Stateful and callable objects: macros, bound methods, loop, namespace, joiner, cycler, ...
struct CallArgs {
    ValueList pos;
    std::vector<std::pair<std::string_view, Value>> kw;
    const Value* kwarg(std::string_view name) const;
};

class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object() = default;
    virtual std::string_view type_name() const = 0;
    // Attribute lookup; an Undefined value when there is no such attribute.
    virtual Value attr(std::string_view name, RenderState& st);
    virtual bool callable() const { return false; }
    virtual Value call(CallArgs& args, RenderState& st);
    virtual void repr(std::string& out) const;
    // Namespace objects accept attribute assignment.
    virtual bool set_attr(std::string_view name, Value v) { return false; }
};

// --- Python semantics -------------------------------------------------------------------------
std::string_view type_name(const Value& v);
[[noreturn]] void fail_undefined(const Value& v);
inline void check_defined(const Value& v) {
    if (v.kind == Kind::Undefined) fail_undefined(v);
}
bool truthy(const Value& v);
void write_str(std::string& out, const Value& v);   // str(v)
void write_repr(std::string& out, const Value& v);  // repr(v)
std::string to_str(const Value& v);
bool equals(const Value& a, const Value& b);        // ==
int compare(const Value& a, const Value& b);        // <, > ...; TypeError for unorderable pairs
std::size_t length(const Value& v);                 // len()
// Items of an iterable (list, tuple, str code points, dict keys, borrowed array/object).
ValueList iterate(const Value& v);
// Item access: v[key]; an Undefined value when missing (strict: it fails when used).
Value get_item(const Value& v, const Value& key);
Value get_attr(const Value& v, std::string_view name, RenderState& st);
// Dict view over a mapping (dict or borrowed object): (key, value) pairs in order.
std::vector<std::pair<Value, Value>> mapping_items(const Value& v);
Value mapping_get(const Value& v, std::string_view key);
bool contains(const Value& container, const Value& item);  // `in`
// Integer arithmetic that reports overflow of the 128-bit range instead of wrapping.
__int128 negate_checked(__int128 v);
// int(x) of a float: truncation; infinities, NaN and values outside the integer range fail.
__int128 float_to_int(double f);

}  // namespace corvane::tmpl
