/*
 * Builds, prints, compares and indexes the values that templates work on, in the manner of Python.
 * A Value either owns its data through hold or looks into a JSON document or string owned
 * elsewhere, which must then outlive it. Wrong use throws a Fault through fail or fail_undefined,
 * while a missing key or index gives an undefined value that fails only when it is used. NestGuard
 * caps the depth of recursive printing and comparing, and release_later turns the freeing of
 * nested values into a loop.
 */
#include "template/value.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "template/limits.hpp"
#include "template/pystr.hpp"

namespace corvane::tmpl {

void fail(FaultKind kind, std::string message) { throw Fault{kind, std::move(message), 0}; }

namespace {
// Payloads waiting to be freed on this thread, emptied by the outermost release_later call.
thread_local std::vector<std::shared_ptr<const void>> t_releasing;
thread_local bool t_draining = false;
// Number of NestGuards alive on this thread. Printing, equality and ordering share it, so their
// nested use adds up.
thread_local int t_nesting = 0;
}  // namespace

// Frees a payload without one stack level per nesting level. The outermost call drains: dropping
// held brings its nested values back here, where they are only queued. For [[[]]] the outer list
// goes first and queues its child, then the loop frees that child, which queues the innermost
// list.
void Value::release_later(std::shared_ptr<const void> held) noexcept {
    if (t_draining) {
        try {
            t_releasing.push_back(std::move(held));
            return;
        } catch (...) {
            return;  // no memory for the queue: `held` is freed here, one level deeper
        }
    }
    t_draining = true;
    held.reset();  // what it owned queues its own nested values
    while (!t_releasing.empty()) {
        // Moved out and popped before the reset, because freeing next may push onto this same
        // vector.
        std::shared_ptr<const void> next = std::move(t_releasing.back());
        t_releasing.pop_back();
        next.reset();
    }
    t_draining = false;
}

// Counts one level for the guard's lifetime. A constructor that throws gets no destructor call, so
// the count is taken back by hand first; otherwise each failure would cost the thread one level
// for good.
NestGuard::NestGuard() {
    if (++t_nesting > kMaxValueDepth) {
        --t_nesting;
        fail(FaultKind::Limit, fmt::format("values nested deeper than {} levels", kMaxValueDepth));
    }
}
NestGuard::~NestGuard() { --t_nesting; }

// The view s points into the heap string that hold keeps alive. It must be set before owned is
// moved away, since that pointer is null afterwards.
Value Value::str(std::string x) {
    auto owned = std::make_shared<const std::string>(std::move(x));
    Value v;
    v.kind = Kind::Str;
    v.s = *owned;
    v.hold = std::move(owned);
    return v;
}

Value Value::list(ValueList items, Kind kind) {
    Value v;
    v.kind = kind;
    v.hold = std::make_shared<const ValueList>(std::move(items));
    return v;
}

Value Value::dict(std::shared_ptr<DictData> d) {
    Value v;
    v.kind = Kind::Dict;
    v.hold = std::move(d);
    return v;
}

// Scalars are copied out, strings become views and containers become a pointer into the document.
// Nothing is deep-copied, so j must outlive the result.
Value Value::json(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return none();
        case nlohmann::json::value_t::boolean: return boolean(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return integer(j.get<std::int64_t>());
        // Read as unsigned: 18446744073709551615 taken through int64 would turn into -1.
        case nlohmann::json::value_t::number_unsigned: return integer(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return flt(j.get<double>());
        case nlohmann::json::value_t::string: return str_view(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: {
            Value v;
            v.kind = Kind::Json;
            v.j = &j;
            return v;
        }
        default: return none();  // binary values never reach a template context
    }
}

Value Value::object(std::shared_ptr<Object> o) {
    Value v;
    v.kind = Kind::Object;
    v.hold = std::move(o);
    return v;
}

// Keeps the message in the string slot, owned by hold, so that fail_undefined can raise it later.
// Making an undefined value is not an error in itself.
Value Value::undefined(std::string message) {
    Value v = str(std::move(message));
    v.kind = Kind::Undefined;
    return v;
}

bool Value::is_seq() const {
    return kind == Kind::List || kind == Kind::Tuple || (kind == Kind::Json && j->is_array());
}
bool Value::is_mapping() const { return kind == Kind::Dict || (kind == Kind::Json && j->is_object()); }

// --- DictData --------------------------------------------------------------------------------

const Value* DictData::find(const Value& key) const {
    for (const auto& [k, v] : items)
        if (equals(k, key)) return &v;
    return nullptr;
}

const Value* DictData::find(std::string_view key) const {
    for (const auto& [k, v] : items)
        if (k.kind == Kind::Str && k.s == key) return &v;
    return nullptr;
}

// Keeps keys unique and in insertion order. An equal key replaces the value but leaves the first
// key and its place: {1: 'a'} set with 1.0 and 'b' becomes {1: 'b'}.
void DictData::set(Value key, Value v) {
    for (auto& [k, old] : items) {
        if (equals(k, key)) {
            old = std::move(v);
            return;
        }
    }
    items.emplace_back(std::move(key), std::move(v));
}

const Value* CallArgs::kwarg(std::string_view name) const {
    for (const auto& [k, v] : kw)
        if (k == name) return &v;
    return nullptr;
}

// --- Object defaults -------------------------------------------------------------------------

Value Object::attr(std::string_view name, RenderState&) {
    return Value::undefined(fmt::format("'{}' object has no attribute '{}'", type_name(), name));
}

Value Object::call(CallArgs&, RenderState&) { fail(FaultKind::Type, fmt::format("'{}' object is not callable", type_name())); }

void Object::repr(std::string& out) const { out += fmt::format("<{} object>", type_name()); }

// --- semantics -------------------------------------------------------------------------------

std::string_view type_name(const Value& v) {
    switch (v.kind) {
        case Kind::Undefined: return "Undefined";
        case Kind::None: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
        case Kind::List: return "list";
        case Kind::Tuple: return "tuple";
        case Kind::Dict: return "dict";
        // Value::json makes this kind only for arrays and objects, so whatever is not an array is
        // a dict.
        case Kind::Json: return v.j->is_array() ? "list" : "dict";
        case Kind::Object: return v.obj().type_name();
    }
    return "object";
}

void fail_undefined(const Value& v) { throw Fault{FaultKind::Undefined, std::string(v.s), 0}; }

bool truthy(const Value& v) {
    switch (v.kind) {
        case Kind::Undefined:
            if (v.safe) return false;
            // Throws, so control does not run on into the None case.
            fail_undefined(v);
        case Kind::None: return false;
        case Kind::Bool: return v.b;
        case Kind::Int: return v.i != 0;
        case Kind::Float: return v.f != 0.0;
        case Kind::Str: return !v.s.empty();
        case Kind::List:
        case Kind::Tuple: return !v.items().empty();
        case Kind::Dict: return !v.dict_data().items.empty();
        case Kind::Json: return !v.j->empty();
        case Kind::Object: return true;
    }
    return true;
}

static void write_json_repr(std::string& out, const nlohmann::json& j);

// The guard here counts one level per sequence, which is why write_json_repr takes none of its own
// for arrays.
static void write_seq_repr(std::string& out, const Value& v) {
    NestGuard nest;
    bool tuple = v.kind == Kind::Tuple;
    out.push_back(tuple ? '(' : '[');
    if (v.kind == Kind::Json) {
        bool first = true;
        for (const auto& e : *v.j) {
            if (!first) out += ", ";
            first = false;
            write_json_repr(out, e);
        }
    } else {
        const auto& items = v.items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            write_repr(out, items[i]);
        }
        // A one-element tuple prints as (1,), since (1) would read as a plain number in brackets.
        if (tuple && items.size() == 1) out.push_back(',');
    }
    out.push_back(tuple ? ')' : ']');
}

static void write_json_repr(std::string& out, const nlohmann::json& j) {
    if (j.is_array()) {
        Value v = Value::json(j);
        write_seq_repr(out, v);
    } else if (j.is_object()) {
        NestGuard nest;
        out.push_back('{');
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            py_repr_str(out, it.key());
            out += ": ";
            write_json_repr(out, it.value());
        }
        out.push_back('}');
    } else {
        // Scalars only: Value::json gives them a kind other than Json, so write_repr does not come
        // back here. Null prints as None and true as True.
        write_repr(out, Value::json(j));
    }
}

// A string is written raw here but quoted by write_repr inside a container: 'a' gives a, while
// ['a'] gives ['a']. An undefined value writes nothing when safe and throws otherwise; inside a
// container it prints as a word.
void write_str(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::Undefined:
            if (v.safe) return;
            fail_undefined(v);
        case Kind::Str: out.append(v.s); return;
        default: write_repr(out, v);
    }
}

void write_repr(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::Undefined: out += "Undefined"; return;
        case Kind::None: out += "None"; return;
        case Kind::Bool: out += v.b ? "True" : "False"; return;
        case Kind::Int: int128_str(out, v.i); return;
        case Kind::Float: py_float_repr(out, v.f); return;
        case Kind::Str: py_repr_str(out, v.s); return;
        case Kind::List:
        case Kind::Tuple: write_seq_repr(out, v); return;
        case Kind::Dict: {
            NestGuard nest;
            out.push_back('{');
            bool first = true;
            for (const auto& [k, val] : v.dict_data().items) {
                if (!first) out += ", ";
                first = false;
                write_repr(out, k);
                out += ": ";
                write_repr(out, val);
            }
            out.push_back('}');
            return;
        }
        case Kind::Json: write_json_repr(out, *v.j); return;
        case Kind::Object: {
            NestGuard nest;
            v.obj().repr(out);
            return;
        }
    }
}

std::string to_str(const Value& v) {
    if (v.kind == Kind::Str) return std::string(v.s);
    std::string out;
    write_str(out, v);
    return out;
}

// Lengths are compared first, so the loop can index both lists with i. iterate yields Values for
// JSON arrays too, which lets a list equal a JSON array.
static bool seq_equal(const Value& a, const Value& b) {
    NestGuard nest;
    std::size_t n = length(a);
    if (n != length(b)) return false;
    ValueList ia = iterate(a), ib = iterate(b);
    for (std::size_t i = 0; i < n; ++i)
        if (!equals(ia[i], ib[i])) return false;
    return true;
}

bool equals(const Value& a, const Value& b) {
    // Safe undefined values are settled before the failing checks below: a safe one equals only
    // another safe one and does not throw, even against a strict one.
    if ((a.kind == Kind::Undefined && a.safe) || (b.kind == Kind::Undefined && b.safe)) {
        return a.kind == b.kind && a.safe == b.safe;
    }
    if (a.kind == Kind::Undefined) fail_undefined(a);
    if (b.kind == Kind::Undefined) fail_undefined(b);
    if (a.is_number() && b.is_number()) {
        // With a float on either side both are compared as doubles, so 1 equals 1.0; two integers
        // are compared exactly.
        if (a.kind == Kind::Float || b.kind == Kind::Float) return a.as_double() == b.as_double();
        return a.as_int() == b.as_int();
    }
    if (a.kind == Kind::Str || b.kind == Kind::Str) return a.kind == b.kind && a.s == b.s;
    if (a.kind == Kind::None || b.kind == Kind::None) return a.kind == b.kind;
    if (a.is_seq() && b.is_seq()) {
        // A tuple does not equal a list, but a JSON array counts as a list.
        bool ta = a.kind == Kind::Tuple, tb = b.kind == Kind::Tuple;
        return ta == tb && seq_equal(a, b);
    }
    if (a.is_mapping() && b.is_mapping()) {
        NestGuard nest;
        auto ia = mapping_items(a), ib = mapping_items(b);
        if (ia.size() != ib.size()) return false;
        // Order of entries does not matter. With equal sizes and unique keys, finding each pair of
        // a in b is enough. Each key scans b, so the cost grows with the square of the size.
        for (const auto& [k, v] : ia) {
            bool found = false;
            for (const auto& [k2, v2] : ib) {
                if (equals(k, k2)) {
                    if (!equals(v, v2)) return false;
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    }
    if (a.kind == Kind::Object && b.kind == Kind::Object) return a.hold == b.hold;
    return false;
}

// Returns -1, 0 or 1, or 2 when a NaN is involved, so callers must not take any positive result as
// greater. Pairs without an order, such as two dicts, throw a type fault.
int compare(const Value& a, const Value& b) {
    check_defined(a);
    check_defined(b);
    if (a.is_number() && b.is_number()) {
        if (a.kind == Kind::Float || b.kind == Kind::Float) {
            double x = a.as_double(), y = b.as_double();
            if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every comparison is false
            return x < y ? -1 : x > y ? 1 : 0;
        }
        __int128 x = a.as_int(), y = b.as_int();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.kind == Kind::Str && b.kind == Kind::Str) {
        int c = a.s.compare(b.s);  // byte order of UTF-8 is code-point order
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.is_seq() && b.is_seq() && (a.kind == Kind::Tuple) == (b.kind == Kind::Tuple)) {
        NestGuard nest;
        ValueList ia = iterate(a), ib = iterate(b);
        for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
            // The first unequal pair decides, whatever the lengths: [1, 3] against [2] gives -1.
            // Equal elements are skipped and so need no order themselves. If no pair differs, the
            // shorter one comes first, as [1] before [1, 0].
            if (!equals(ia[i], ib[i])) return compare(ia[i], ib[i]);
        }
        return ia.size() < ib.size() ? -1 : ia.size() > ib.size() ? 1 : 0;
    }
    fail(FaultKind::Type, fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

std::size_t length(const Value& v) {
    switch (v.kind) {
        case Kind::Undefined:
            if (v.safe) return 0;
            fail_undefined(v);
        // Code points, not bytes: 'é' takes two bytes in UTF-8 but has length 1.
        case Kind::Str: return cp_count(v.s);
        case Kind::List:
        case Kind::Tuple: return v.items().size();
        case Kind::Dict: return v.dict_data().items.size();
        case Kind::Json: return v.j->size();
        default: fail(FaultKind::Type, fmt::format("object of type '{}' has no len()", type_name(v)));
    }
}

// Returns a separate list: the elements of a sequence, the keys of a mapping or the characters of
// a string. Adding to a dict while going through the result does not disturb the loop.
ValueList iterate(const Value& v) {
    switch (v.kind) {
        case Kind::Undefined:
            if (v.safe) return {};
            fail_undefined(v);
        case Kind::Str: {
            ValueList out;
            std::size_t p = 0;
            while (p < v.s.size()) {
                std::size_t start = p;
                next_cp(v.s, p);
                Value c = Value::str_view(v.s.substr(start, p - start));
                // The character is a view into the parent's text, so it shares the parent's hold;
                // otherwise it would dangle once the parent string is freed.
                c.hold = v.hold;
                out.push_back(std::move(c));
            }
            return out;
        }
        case Kind::List:
        case Kind::Tuple: return v.items();
        case Kind::Dict: {
            ValueList out;
            for (const auto& kv : v.dict_data().items) out.push_back(kv.first);
            return out;
        }
        case Kind::Json: {
            ValueList out;
            out.reserve(v.j->size());
            if (v.j->is_array()) {
                for (const auto& e : *v.j) out.push_back(Value::json(e));
            } else {
                for (auto it = v.j->begin(); it != v.j->end(); ++it) out.push_back(Value::str_view(it.key()));
            }
            return out;
        }
        default: fail(FaultKind::Type, fmt::format("'{}' object is not iterable", type_name(v)));
    }
}

// Gives an empty list, not a fault, for a value that is no mapping.
std::vector<std::pair<Value, Value>> mapping_items(const Value& v) {
    if (v.kind == Kind::Dict) return v.dict_data().items;
    std::vector<std::pair<Value, Value>> out;
    if (v.kind == Kind::Json && v.j->is_object()) {
        for (auto it = v.j->begin(); it != v.j->end(); ++it) out.emplace_back(Value::str_view(it.key()), Value::json(it.value()));
    }
    return out;
}

Value mapping_get(const Value& v, std::string_view key) {
    if (v.kind == Kind::Dict) {
        if (const Value* x = v.dict_data().find(key)) return *x;
    } else if (v.kind == Kind::Json && v.j->is_object()) {
        auto it = v.j->find(key);
        if (it != v.j->end()) return Value::json(*it);
    }
    return Value::undefined(fmt::format("'dict object' has no attribute '{}'", key));
}

// Maps a Python-style index to the range 0 to n-1. With n = 3, -1 becomes 2, while -4 becomes -1
// and is refused, as is 3. out is written only on success.
static bool normalize_index(__int128 idx, std::size_t n, std::size_t& out) {
    if (idx < 0) idx += static_cast<__int128>(n);
    if (idx < 0 || idx >= static_cast<__int128>(n)) return false;
    out = static_cast<std::size_t>(idx);
    return true;
}

// An undefined v throws at once. A missing key, an index out of range or an unsuitable key type
// gives an undefined value that carries the message. Keys are quoted by write_repr, so a missing 1
// and a missing '1' read differently.
Value get_item(const Value& v, const Value& key) {
    check_defined(v);
    if (v.is_mapping()) {
        if (v.kind == Kind::Dict) {
            if (const Value* x = v.dict_data().find(key)) return *x;
        } else if (key.kind == Kind::Str) {
            auto it = v.j->find(key.s);
            if (it != v.j->end()) return Value::json(*it);
        }
        std::string k;
        write_repr(k, key);
        return Value::undefined(fmt::format("'dict object' has no attribute {}", k));
    }
    if ((v.is_seq() || v.kind == Kind::Str) && (key.kind == Kind::Int || key.kind == Kind::Bool)) {
        std::size_t n = v.kind == Kind::Json ? v.j->size() : v.kind == Kind::Str ? cp_count(v.s) : v.items().size();
        std::size_t idx;
        if (!normalize_index(key.as_int(), n, idx)) {
            std::string k;
            write_repr(k, key);
            return Value::undefined(fmt::format("'{} object' has no element {}", type_name(v), k));
        }
        if (v.kind == Kind::Json) return Value::json((*v.j)[idx]);
        if (v.kind == Kind::Str) {
            // idx counts characters, so it is turned into a byte offset and next_cp finds the end.
            // For 'aéb' and index 1, start is 1, p moves to 3 and the two bytes of é are returned.
            std::size_t start = cp_offset(v.s, idx), p = start;
            next_cp(v.s, p);
            Value c = Value::str_view(v.s.substr(start, p - start));
            c.hold = v.hold;
            return c;
        }
        return v.items()[idx];
    }
    check_defined(key);
    std::string k;
    write_repr(k, key);
    return Value::undefined(fmt::format("'{} object' has no element {}", type_name(v), k));
}

bool contains(const Value& container, const Value& item) {
    check_defined(container);
    check_defined(item);
    if (container.kind == Kind::Str) {
        if (item.kind != Kind::Str) {
            fail(FaultKind::Type, fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
        }
        return container.s.find(item.s) != std::string_view::npos;
    }
    if (container.is_mapping()) {
        // Lists and dicts cannot be keys in Python, so asking for one is a fault, not false.
        // Tuples are let through.
        if ((item.is_seq() && item.kind != Kind::Tuple) || item.is_mapping()) {
            fail(FaultKind::Type, fmt::format("unhashable type: '{}'", type_name(item)));
        }
        if (container.kind == Kind::Dict) return container.dict_data().find(item) != nullptr;
        // JSON keys are strings, so an item of another kind is simply absent.
        return item.kind == Kind::Str && container.j->contains(item.s);
    }
    if (container.is_seq()) {
        // Uses equals, so 1 is found in [1.0], and a strict undefined element met before a match
        // throws.
        for (const auto& x : iterate(container))
            if (equals(x, item)) return true;
        return false;
    }
    fail(FaultKind::Type, fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

__int128 negate_checked(__int128 v) {
    // The lowest 128-bit value has no positive counterpart, so negating it would overflow.
    if (v == static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)) fail(FaultKind::Value, "integer overflow");
    return -v;
}

// Rounds toward zero: 2.9 gives 2 and -2.9 gives -2. The range is checked before the cast, because
// converting a double that does not fit is undefined behaviour in C++.
__int128 float_to_int(double f) {
    if (!std::isfinite(f)) fail(FaultKind::Value, "cannot convert float infinity or NaN to integer");
    double t = std::trunc(f);
    if (std::fabs(t) >= 0x1p127) fail(FaultKind::Value, "integer overflow");
    return static_cast<__int128>(t);
}

}  // namespace corvane::tmpl
