/*
 * Renders a compiled template by walking its statements and evaluating their expressions against a
 * chain of frames. exec runs a statement body and appends text to the string st.out points to;
 * eval and eval_chain turn expression trees into Values, with names resolved by
 * RenderState::lookup. Macros, call blocks, loops and captures run a body through exec again, and
 * where they need its text as a value they swap st.out for a local string and put it back through
 * a destructor. Errors leave through fail, so state changed for a nested run (output target, call
 * depth, link stack) is restored by small guard structs. The render state must have st.out set
 * before exec runs.
 */
#include "template/render.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "template/limits.hpp"
#include "template/pystr.hpp"

namespace corvane::tmpl {
namespace {

// Binds one value to a plain name or, for a tuple target, unpacks it by calling itself on each
// element. Unpacking [1, [2, 3]] into the target (a, (b, c)) sets a to 1, then recurses on [2, 3]
// to set b to 2 and c to 3.
void bind_target(RenderState& st, const Target& t, Value v, Frame& f) {
    if (!t.tuple) {
        f.set(t.sym, std::move(v));
        return;
    }
    ValueList items = iterate(v);
    // The lengths must match before anything at this level is bound, and the loop below relies on
    // it when it indexes t.elems by an item's position. Three items for two names is "too many",
    // one item for two names is "not enough".
    if (items.size() != t.elems.size()) {
        fail(FaultKind::Value, items.size() > t.elems.size()
                                   ? fmt::format("too many values to unpack (expected {})", t.elems.size())
                                   : fmt::format("not enough values to unpack (expected {}, got {})", t.elems.size(), items.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) bind_target(st, t.elems[i], std::move(items[i]), f);
}

// --- objects ---------------------------------------------------------------------------------

class Namespace final : public Object {
public:
    // Lives in a shared object rather than in a frame, so a value assigned inside a loop body is
    // still there once that iteration's frame is gone.
    DictData attrs;
    std::string_view type_name() const override { return "Namespace"; }
    Value attr(std::string_view name, RenderState&) override {
        if (const Value* v = attrs.find(name)) return *v;
        return Value::undefined(fmt::format("'Namespace' object has no attribute '{}'", name));
    }
    // The true result tells assign that the object accepts attributes; with anything else assign
    // reports a type error.
    bool set_attr(std::string_view name, Value v) override {
        attrs.set(Value::str(std::string(name)), std::move(v));
        return true;
    }
    void repr(std::string& out) const override {
        out += "<Namespace {";
        bool first = true;
        for (const auto& [k, v] : attrs.items) {
            if (!first) out += ", ";
            first = false;
            write_repr(out, k);
            out += ": ";
            write_repr(out, v);
        }
        out += "}>";
    }
};

// A macro value: the defining statement plus a copy of the local variables it could see. A call
// binds arguments in a new frame, runs the body into a private string and returns that string as
// the result.
class Macro final : public Object {
public:
    // Borrowed from the compiled template, which has to outlive the macro object.
    const Stmt* def = nullptr;
    Frame closure;  // variables of the enclosing non-root scopes at definition time
    std::string_view type_name() const override { return "Macro"; }
    bool callable() const override { return true; }
    void repr(std::string& out) const override { out += fmt::format("<Macro '{}'>", def->text); }
    Value attr(std::string_view name, RenderState& st) override {
        if (name == "name") return Value::str_view(def->text);
        return Object::attr(name, st);
    }

    // Binds in a fixed order: positional arguments, keywords, then defaults for whatever is still
    // unbound, and last the special names varargs, kwargs and caller. The bound flags carry what
    // is already set from one step to the next.
    Value call(CallArgs& args, RenderState& st) override {
        if (++st.call_depth > kMaxCallDepth) fail(FaultKind::Limit, "maximum recursion depth exceeded in macro call");
        // Lowers the depth on every way out from here on, including an exception thrown by a
        // default value or by the body.
        struct Leave {
            RenderState& st;
            ~Leave() { --st.call_depth; }
        } leave{st};
        Frame frame;
        // The closure's own parent is the root frame, so a name is sought among the parameters,
        // then the copied locals, then the root variables, then the globals.
        frame.parent = &closure;
        const auto& params = def->params;
        std::size_t np = params.size();
        std::vector<bool> bound(np, false);
        ValueList extra;
        for (std::size_t i = 0; i < args.pos.size(); ++i) {
            if (i < np) {
                frame.set(params[i].sym, args.pos[i]);
                bound[i] = true;
            } else {
                // Surplus positional arguments are gathered first and judged after the loop. With
                // two parameters, a call with four arguments leaves the last two here, and they
                // become varargs if the body uses that name.
                extra.push_back(args.pos[i]);
            }
        }
        if (!extra.empty() && !def->uses_varargs) {
            fail(FaultKind::Type, fmt::format("macro '{}' takes not more than {} argument(s)", def->text, np));
        }
        auto kwargs = std::make_shared<DictData>();
        Value caller;
        bool has_caller = false;
        // Parameters are matched before the special name caller is looked at, so a macro with a
        // declared parameter called caller receives the call block's object through that
        // parameter.
        for (auto& [k, v] : args.kw) {
            bool matched = false;
            for (std::size_t i = 0; i < np; ++i) {
                if (params[i].name == k) {
                    // The flag is set by a positional argument as well as by an earlier keyword,
                    // so m(1, a=2) for a first parameter a is refused here.
                    if (bound[i]) fail(FaultKind::Type, fmt::format("macro '{}' got multiple values for argument '{}'", def->text, k));
                    frame.set(params[i].sym, v);
                    bound[i] = true;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            if (k == "caller") {
                if (!def->uses_caller) fail(FaultKind::Type, fmt::format("macro '{}' was called from a call block but does not use caller()", def->text));
                caller = v;
                has_caller = true;
            } else if (def->uses_kwargs) {
                kwargs->set(Value::str(std::string(k)), v);
            } else {
                fail(FaultKind::Type, fmt::format("macro '{}' takes no keyword argument '{}'", def->text, k));
            }
        }
        for (std::size_t i = 0; i < np; ++i) {
            if (bound[i]) continue;
            // Defaults are evaluated at each call, from left to right, in the frame being filled,
            // so a default can refer to a parameter before it. For m(a, b=a), the call m(1) sets a
            // to 1 and then evaluates b to 1.
            if (params[i].def) frame.set(params[i].sym, eval(st, *params[i].def, frame));
            else frame.set(params[i].sym, Value::undefined(fmt::format("parameter '{}' was not provided", params[i].name)));
        }
        if (def->uses_varargs) frame.set(st.tpl.sym_varargs, Value::list(std::move(extra), Kind::Tuple));
        if (def->uses_kwargs) frame.set(st.tpl.sym_kwargs, Value::dict(kwargs));
        // A negative symbol has no slot to bind to, hence the test before the frame is touched.
        // Without a call block the name is still bound, to an undefined value, so the lookup stops
        // here and does not find a caller of some outer scope.
        if (def->uses_caller && st.tpl.sym_caller >= 0) {
            frame.set(st.tpl.sym_caller, has_caller ? caller : Value::undefined("'caller' is undefined"));
        }
        std::string text;
        // From here the body writes to the local text. The guard is declared after text and
        // therefore runs before text is destroyed, so st.out never points to a dead string, even
        // when the body throws.
        std::string* saved = std::exchange(st.out, &text);
        struct Restore {
            RenderState& st;
            std::string* saved;
            ~Restore() { st.out = saved; }
        } restore{st, saved};
        exec(st, def->body, frame);
        return Value::str(std::move(text));
    }
};

// The `caller()` of a call block: renders the block's body with the caller's arguments.
class Caller final : public Object {
public:
    const Stmt* def = nullptr;
    // The live frame of the call block's statement, not a copy as in a macro's closure. It is
    // valid only while that statement runs, and exec sets it to null at the end.
    Frame* scope = nullptr;
    std::string_view type_name() const override { return "Macro"; }
    bool callable() const override { return true; }
    Value call(CallArgs& args, RenderState& st) override {
        // The block's scope is gone once its call statement has finished.
        if (!scope) fail(FaultKind::Type, "caller() called after its call block ended");
        if (++st.call_depth > kMaxCallDepth) fail(FaultKind::Limit, "maximum recursion depth exceeded in macro call");
        struct Leave {
            RenderState& st;
            ~Leave() { --st.call_depth; }
        } leave{st};
        Frame frame;
        // The block body sees the variables where the call block is written, not those of the
        // macro that calls caller().
        frame.parent = scope;
        const auto& params = def->params;
        if (args.pos.size() > params.size()) fail(FaultKind::Type, "caller() got too many arguments");
        for (std::size_t i = 0; i < params.size(); ++i) {
            // A positional argument wins for its index; past the end of those, the keyword of the
            // parameter's name is tried, then the default, then an undefined value.
            const Value* v = i < args.pos.size() ? &args.pos[i] : args.kwarg(params[i].name);
            if (v) frame.set(params[i].sym, *v);
            else if (params[i].def) frame.set(params[i].sym, eval(st, *params[i].def, frame));
            else frame.set(params[i].sym, Value::undefined(fmt::format("parameter '{}' was not provided", params[i].name)));
        }
        std::string text;
        std::string* saved = std::exchange(st.out, &text);
        struct Restore {
            RenderState& st;
            std::string* saved;
            ~Restore() { st.out = saved; }
        } restore{st, saved};
        exec(st, def->body, frame);
        return Value::str(std::move(text));
    }
};

// The loop variable of one running for statement. run_for moves index0 forward on this one object,
// and every reference a template holds to it sees the current position.
class Loop final : public Object {
public:
    // Points to the item list on run_for's stack. It is reset to null when the loop ends, which is
    // how attr and call recognise an expired loop.
    const ValueList* items = nullptr;
    std::size_t index0 = 0;
    int depth0 = 0;
    const Stmt* def = nullptr;  // set for a recursive loop
    // The frame around the loop, not that of an iteration; a recursive call runs its nested loop
    // with this frame as parent.
    Frame* scope = nullptr;
    // Arguments of the last changed() call that differed. They are kept on the loop, so separate
    // changed() calls in one body share this memory.
    ValueList last_changed;
    bool changed_seen = false;

    std::string_view type_name() const override { return "LoopContext"; }
    bool callable() const override { return def != nullptr; }
    void repr(std::string& out) const override {
        out += fmt::format("<LoopContext {}/{}>", index0 + 1, items->size());
    }
    Value attr(std::string_view name, RenderState& st) override;
    Value call(CallArgs& args, RenderState& st) override;
};

// A built-in method bound to its subject, made when a template names a method without calling it
// at once. Direct calls such as x.upper() take a shorter path in apply_link and need no such
// object.
class Method final : public Object {
public:
    Value self;
    std::string name;
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    bool callable() const override { return true; }
    Value call(CallArgs& args, RenderState& st) override {
        Value result;
        // call_method returns false for a name that is recognised as a method but has no
        // implementation, which becomes a type error here.
        if (!call_method(st, self, name, args, result)) fail(FaultKind::Type, fmt::format("'{}' is not supported", name));
        return result;
    }
    void repr(std::string& out) const override {
        out += fmt::format("<built-in method {} of {} object>", name, tmpl::type_name(self));
    }
};

// The first call returns a fixed first value and each later one returns sep. The used flag sits in
// the shared object, so the sequence goes on across scopes and iterations.
class Joiner final : public Object {
public:
    Value sep;
    bool used = false;
    std::string_view type_name() const override { return "Joiner"; }
    bool callable() const override { return true; }
    Value call(CallArgs&, RenderState&) override {
        if (!used) {
            used = true;
            return Value::str_view("");
        }
        return sep;
    }
};

class Cycler final : public Object {
public:
    // Must not be empty: attr reads items[pos] and the next method takes a remainder by the size.
    // g_cycler refuses a call without items to guarantee this.
    ValueList items;
    std::size_t pos = 0;
    std::string_view type_name() const override { return "Cycler"; }
    Value attr(std::string_view name, RenderState& st) override;
};

class CyclerMethod final : public Object {
public:
    // Shared ownership keeps the cycler alive for as long as a template holds on to its next or
    // reset method.
    std::shared_ptr<Cycler> owner;
    bool reset = false;
    std::string_view type_name() const override { return "method"; }
    bool callable() const override { return true; }
    Value call(CallArgs&, RenderState&) override {
        if (reset) {
            owner->pos = 0;
            return Value::none();
        }
        // Returns the current item and then moves on, so current afterwards shows the item the
        // following next() will return. With three items pos runs 0, 1, 2 and back to 0.
        Value v = owner->items[owner->pos];
        owner->pos = (owner->pos + 1) % owner->items.size();
        return v;
    }
};

Value Cycler::attr(std::string_view name, RenderState& st) {
    if (name == "current") return items[pos];
    if (name == "next" || name == "reset") {
        auto m = std::make_shared<CyclerMethod>();
        // shared_from_this requires the object to be owned by a shared_ptr already, so a Cycler
        // has to be created with make_shared, as g_cycler does.
        m->owner = std::static_pointer_cast<Cycler>(shared_from_this());
        m->reset = name == "reset";
        return Value::object(std::move(m));
    }
    return Object::attr(name, st);
}

class Builtin final : public Object {
public:
    using Fn = Value (*)(CallArgs&, RenderState&);
    // A view, so the string behind it must outlive this object; lookup passes names from the
    // template's symbol table.
    std::string_view name;
    Fn fn;
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    bool callable() const override { return true; }
    Value call(CallArgs& args, RenderState& st) override { return fn(args, st); }
};

class LoopMethod final : public Object {
public:
    std::shared_ptr<Loop> loop;
    bool cycle = false;
    std::string_view type_name() const override { return "method"; }
    bool callable() const override { return true; }
    Value call(CallArgs& args, RenderState&) override {
        if (cycle) {
            if (args.pos.empty()) fail(FaultKind::Type, "no items for cycling given");
            // Picks by the loop's position and keeps no counter of its own. With two arguments,
            // index0 of 0, 1, 2 gives the first, the second and the first again.
            return args.pos[loop->index0 % args.pos.size()];
        }
        // The first call reports a change whatever its arguments are. The sizes are compared
        // before std::equal because that form reads as many elements from the second range as the
        // first one has. Calls with 1, 1, 2 give true, false, true.
        if (!loop->changed_seen || loop->last_changed.size() != args.pos.size() ||
            !std::equal(args.pos.begin(), args.pos.end(), loop->last_changed.begin(), [](const Value& a, const Value& b) { return equals(a, b); })) {
            loop->changed_seen = true;
            loop->last_changed = args.pos;
            return Value::boolean(true);
        }
        return Value::boolean(false);
    }
};

void run_for(RenderState& st, const Stmt& s, Frame& f, const Value& iterable, int depth0, std::string* out);

Value Loop::attr(std::string_view name, RenderState& st) {
    // A loop object kept past its loop (in a namespace, say) has nothing left to describe.
    if (!items) fail(FaultKind::Type, "the loop object is used after its loop ended");
    std::size_t n = items->size();
    // The reverse counters cannot wrap below zero, since index0 stays under n while the loop runs.
    // For three items the first pass gives index 1, revindex 3 and revindex0 2, and the last pass
    // gives index 3, revindex 1 and revindex0 0.
    if (name == "index") return Value::integer(static_cast<__int128>(index0 + 1));
    if (name == "index0") return Value::integer(static_cast<__int128>(index0));
    if (name == "revindex") return Value::integer(static_cast<__int128>(n - index0));
    if (name == "revindex0") return Value::integer(static_cast<__int128>(n - index0 - 1));
    if (name == "first") return Value::boolean(index0 == 0);
    if (name == "last") return Value::boolean(index0 + 1 == n);
    if (name == "length") return Value::integer(static_cast<__int128>(n));
    if (name == "depth") return Value::integer(depth0 + 1);
    if (name == "depth0") return Value::integer(depth0);
    if (name == "previtem") {
        if (index0 == 0) return Value::undefined("there is no previous item");
        return (*items)[index0 - 1];
    }
    if (name == "nextitem") {
        if (index0 + 1 >= n) return Value::undefined("there is no next item");
        return (*items)[index0 + 1];
    }
    if (name == "cycle" || name == "changed") {
        auto m = std::make_shared<LoopMethod>();
        m->loop = std::static_pointer_cast<Loop>(shared_from_this());
        m->cycle = name == "cycle";
        return Value::object(std::move(m));
    }
    return Object::attr(name, st);
}

// Runs the same for statement over a new list, one level deeper, and returns its text as a value
// instead of writing it out. The template prints that value wherever loop(...) stands.
Value Loop::call(CallArgs& args, RenderState& st) {
    if (!items) fail(FaultKind::Type, "the loop object is used after its loop ended");
    if (!def) fail(FaultKind::Type, "the loop is not recursive");
    if (args.pos.size() != 1) fail(FaultKind::Type, "loop() takes exactly one argument");
    if (++st.call_depth > kMaxCallDepth) fail(FaultKind::Limit, "maximum recursion depth exceeded in recursive loop");
    struct Leave {
        RenderState& st;
        ~Leave() { --st.call_depth; }
    } leave{st};
    std::string text;
    // The frame pointer is dereferenced only after the items check above, because both pointers
    // are cleared together when the loop ends.
    run_for(st, *def, *scope, args.pos[0], depth0 + 1, &text);
    return Value::str(std::move(text));
}

// --- globals ---------------------------------------------------------------------------------

__int128 int_arg(const Value& v, std::string_view what) {
    check_defined(v);
    if (v.kind != Kind::Int && v.kind != Kind::Bool) {
        fail(FaultKind::Type, fmt::format("'{}' object cannot be interpreted as an integer", type_name(v)));
    }
    return v.as_int();
}

Value g_range(CallArgs& a, RenderState&) {
    if (!a.kw.empty()) fail(FaultKind::Type, "range() takes no keyword arguments");
    if (a.pos.empty() || a.pos.size() > 3) fail(FaultKind::Type, fmt::format("range expected 1 to 3 arguments, got {}", a.pos.size()));
    __int128 start = 0, stop, step = 1;
    if (a.pos.size() == 1) {
        stop = int_arg(a.pos[0], "range");
    } else {
        start = int_arg(a.pos[0], "range");
        stop = int_arg(a.pos[1], "range");
        if (a.pos.size() == 3) step = int_arg(a.pos[2], "range");
    }
    if (step == 0) fail(FaultKind::Value, "range() arg 3 must not be zero");
    ValueList out;
    // In unsigned arithmetic: the distance between two ints, or one more step, may not fit in one.
    using U = unsigned __int128;
    // The distance is zero when the step leads away from stop, which yields an empty list. For
    // range(5, 0, -2) the distance is 5, the stride 2 and the count 5 / 2 + 1 = 3, giving 5, 3, 1.
    U dist = step > 0 ? (stop > start ? U(stop) - U(start) : 0) : (start > stop ? U(start) - U(stop) : 0);
    // Subtracting from zero in unsigned arithmetic gives the size of a negative step even for the
    // smallest 128-bit value, whose negation does not fit in the signed type.
    U stride = step > 0 ? U(step) : U(0) - U(step);
    U count = dist / stride + (dist % stride != 0);
    // The count is tested before the reserve, so a huge range fails without allocating, and the
    // narrowing to size_t below is given a small number.
    if (count > kMaxRange) fail(FaultKind::Limit, fmt::format("range() is limited to {} items", kMaxRange));
    out.reserve(static_cast<std::size_t>(count));
    // A negative step becomes a large unsigned factor, but the product and sum wrap modulo 2^128
    // and come out as the right signed value.
    for (U i = 0; i < count; ++i) out.push_back(Value::integer(static_cast<__int128>(U(start) + i * U(step))));
    return Value::list(std::move(out));
}

// Takes a mapping or a sequence of pairs as its single positional argument, then adds the keywords
// after it. Each pair may be anything iterable, as long as it yields exactly two elements.
Value g_dict(CallArgs& a, RenderState&) {
    auto d = std::make_shared<DictData>();
    if (a.pos.size() > 1) fail(FaultKind::Type, "dict expected at most 1 argument");
    if (a.pos.size() == 1) {
        const Value& src = a.pos[0];
        if (src.is_mapping()) {
            for (auto& [k, v] : mapping_items(src)) d->set(k, v);
        } else {
            for (const Value& pair : iterate(src)) {
                ValueList kv = iterate(pair);
                if (kv.size() != 2) fail(FaultKind::Value, "dictionary update sequence element has wrong length");
                d->set(kv[0], kv[1]);
            }
        }
    }
    for (auto& [k, v] : a.kw) d->set(Value::str(std::string(k)), v);
    return Value::dict(std::move(d));
}

Value g_namespace(CallArgs& a, RenderState& st) {
    auto ns = std::make_shared<Namespace>();
    // Argument handling is shared with dict(), so namespace() accepts the same forms and raises
    // the same errors.
    Value base = g_dict(a, st);
    ns->attrs = base.dict_data();
    return Value::object(std::move(ns));
}

Value g_joiner(CallArgs& a, RenderState&) {
    auto j = std::make_shared<Joiner>();
    const Value* sep = a.pos.empty() ? a.kwarg("sep") : &a.pos[0];
    j->sep = sep ? *sep : Value::str_view(", ");
    return Value::object(std::move(j));
}

Value g_cycler(CallArgs& a, RenderState&) {
    if (a.pos.empty()) fail(FaultKind::Type, "at least one item has to be provided");
    auto c = std::make_shared<Cycler>();
    c->items = a.pos;
    return Value::object(std::move(c));
}

Value builtin(std::string_view name, Builtin::Fn fn) {
    auto b = std::make_shared<Builtin>();
    b->name = name;
    b->fn = fn;
    return Value::object(std::move(b));
}

// The last place a name is looked for, after the frames and both data layers, so template data may
// reuse a name such as range. An unknown name gives an undefined value, not an error, which lets a
// template test it.
Value global_named(std::string_view name) {
    if (name == "range") return builtin(name, g_range);
    if (name == "dict") return builtin(name, g_dict);
    if (name == "namespace") return builtin(name, g_namespace);
    if (name == "joiner") return builtin(name, g_joiner);
    if (name == "cycler") return builtin(name, g_cycler);
    return Value::undefined(fmt::format("'{}' is undefined", name));
}

}  // namespace

// --- attributes and methods ------------------------------------------------------------------

namespace {

// Lists names to recognise, not names that are implemented. A listed name that call_method does
// not handle ends in a "not supported" error instead of being taken for a missing attribute or a
// key.
bool is_dict_method(std::string_view n) {
    static constexpr std::string_view names[] = {"clear", "copy", "fromkeys", "get", "items", "keys", "pop",
                                                 "popitem", "setdefault", "update", "values"};
    for (auto x : names)
        if (x == n) return true;
    return false;
}

bool is_str_method(std::string_view n) {
    static constexpr std::string_view names[] = {
        "capitalize", "center", "count", "endswith", "find", "format", "index", "isalnum", "isalpha", "isdigit",
        "islower", "isspace", "isupper", "join", "ljust", "lower", "lstrip", "replace", "rfind", "rjust", "rsplit",
        "rstrip", "split", "splitlines", "startswith", "strip", "title", "upper", "zfill", "casefold", "partition",
        "rpartition", "swapcase", "expandtabs", "encode", "isnumeric", "isdecimal", "istitle", "isidentifier",
        "isprintable", "isascii", "removeprefix", "removesuffix", "rindex", "translate", "maketrans", "format_map"};
    for (auto x : names)
        if (x == n) return true;
    return false;
}

bool is_list_method(std::string_view n) {
    static constexpr std::string_view names[] = {"append", "clear", "copy", "count", "extend", "index",
                                                 "insert", "pop", "remove", "reverse", "sort"};
    for (auto x : names)
        if (x == n) return true;
    return false;
}

}  // namespace

bool has_method(const Value& v, std::string_view name) {
    // The bounds follow the name lists above: get and pop have 3 characters, removeprefix and
    // isidentifier have 12. A new name outside that range also needs new bounds, or it will never
    // be found.
    if (name.size() < 3 || name.size() > 12) return false;  // no method name is shorter or longer
    if (v.kind == Kind::Str) return is_str_method(name);
    if (v.is_mapping()) return is_dict_method(name);
    if (v.kind == Kind::List || (v.kind == Kind::Json && v.j->is_array())) return is_list_method(name);
    if (v.kind == Kind::Tuple) return name == "count" || name == "index";
    return false;
}

// Resolves v.name. Methods are tried before a mapping's keys, so d.items is the method even if the
// mapping has a key "items"; d['items'] goes the other way round in apply_link.
Value get_attr(const Value& v, std::string_view name, RenderState& st) {
    switch (v.kind) {
        // There is no break, so fail_undefined must not return, or control would run on into the
        // Object case with a value that holds no object.
        case Kind::Undefined: fail_undefined(v);
        case Kind::Object: return v.obj().attr(name, st);
        default: break;
    }
    // The test is on shape alone: every two-element tuple answers to these two names.
    if (v.kind == Kind::Tuple && v.items().size() == 2 && (name == "grouper" || name == "list")) {
        return v.items()[name == "grouper" ? 0 : 1];  // the parts of a groupby group
    }
    if (has_method(v, name)) {
        auto m = std::make_shared<Method>();
        m->self = v;
        m->name = std::string(name);
        return Value::object(std::move(m));
    }
    if (v.is_mapping()) return mapping_get(v, name);
    return Value::undefined(fmt::format("'{}' object has no attribute '{}'", type_name(v), name));
}

// The single gate for calling a value: undefined values get their own message, callable objects
// are run, and everything else is a type error.
Value call_value(RenderState& st, const Value& callee, CallArgs& args) {
    if (callee.kind == Kind::Undefined) fail_undefined(callee);
    if (callee.kind == Kind::Object && callee.obj().callable()) return callee.obj().call(args, st);
    fail(FaultKind::Type, fmt::format("'{}' object is not callable", type_name(callee)));
}

// --- evaluation ------------------------------------------------------------------------------

RenderState::RenderState(const CompiledTemplate& t, const nlohmann::json* c, const nlohmann::json* fb, std::size_t limit)
    : tpl(t), ctx(c), fallback(fb), global_cache(t.symbols.size()), global_done(t.symbols.size(), 0), output_limit(limit) {}

// Walks the frames from the innermost out, then falls back to a value cached per symbol. Needs a
// symbol within the template's table, since it indexes the cache directly.
Value RenderState::lookup(int sym, const Frame& f) {
    for (const Frame* fr = &f; fr; fr = fr->parent)
        if (const Value* v = fr->find(sym)) return *v;
    // A separate flag marks the slot as resolved because the cached result may itself be
    // undefined. A global name is thus searched for only once in a render.
    if (!global_done[sym]) {
        const std::string& name = tpl.symbols[sym];
        Value v;
        bool found = false;
        // The context is asked before the fallback, and the first layer that has the key wins. A
        // key whose value is null counts as found, so it still hides the fallback's entry.
        for (const nlohmann::json* layer : {ctx, fallback}) {
            if (!layer || found) continue;
            auto it = layer->find(name);
            if (it != layer->end()) {
                v = Value::json(*it);
                found = true;
            }
        }
        if (!found) v = global_named(name);
        global_cache[sym] = std::move(v);
        global_done[sym] = 1;
    }
    return global_cache[sym];
}

namespace {

// Evaluates positional arguments from index first on, then keywords, each in source order. Callers
// pass 1 to skip the subject in slot 0; e.a must hold at least first elements, or the size passed
// to reserve would wrap.
void eval_args(RenderState& st, const Expr& e, Frame& f, CallArgs& args, std::size_t first) {
    args.pos.reserve(e.a.size() - first);
    for (std::size_t i = first; i < e.a.size(); ++i) args.pos.push_back(eval(st, *e.a[i], f));
    for (const auto& [k, x] : e.kw) args.kw.emplace_back(k, eval(st, *x, f));
}

bool compare_op(CmpOp op, const Value& a, const Value& b) {
    switch (op) {
        case CmpOp::Eq: return equals(a, b);
        case CmpOp::Ne: return !equals(a, b);
        // The operands swap places: for "a in b", b is the container and a the element sought.
        case CmpOp::In: return contains(b, a);
        case CmpOp::NotIn: return !contains(b, a);
        default: break;
    }
    int c = compare(a, b);
    if (c == 2) return false;
    switch (op) {
        case CmpOp::Lt: return c < 0;
        case CmpOp::Le: return c <= 0;
        case CmpOp::Gt: return c > 0;
        case CmpOp::Ge: return c >= 0;
        default: return false;
    }
}

// The links of left-nested chains (`a + b + ...`, `x.y.z`, `f()()`, `v|f|g`, `a or b or ...`): each
// applies to the value of the link inside it.
bool is_link(const Expr& e) {
    switch (e.kind) {
        case EK::Bin: case EK::And: case EK::Or: case EK::GetAttr: case EK::GetItem: case EK::Slice:
        case EK::Call: case EK::Filter: case EK::Test:
            return true;
        default:
            return false;
    }
}

// The operand a link applies to: the left side of an operator, the subject of an attribute, item,
// slice, call, filter or test (null for the first filter of a filter block).
const Expr* link_subject(const Expr& e) {
    // Steps over the attribute node so that a method call forms one link. For x.f(1) the subject
    // is x, and apply_link reads the name f from the call's target.
    if (e.kind == EK::Call && e.a[0]->kind == EK::GetAttr) return e.a[0]->a[0].get();  // a method call
    return e.a[0].get();
}

// Applies one link to the value of its subject.
Value apply_link(RenderState& st, const Expr& e, Value v, Frame& f) {
    switch (e.kind) {
        case EK::Bin: {
            Value b = eval(st, *e.a[1], f);
            // Evaluating the right operand may have moved st.line to another line, so it is set
            // back before the operation that can fail. The other cases do the same after their
            // nested evaluations.
            st.line = e.line;
            return binary_op(e.bin, v, b);
        }
        case EK::And:
            st.line = e.line;
            // And and Or return one of the operands as it is, not a boolean, and evaluate the
            // right side only when the left one does not decide. So 0 or 5 gives 5, and 0 and x
            // gives 0 without looking at x.
            if (!truthy(v)) return v;
            return eval(st, *e.a[1], f);
        case EK::Or:
            st.line = e.line;
            if (truthy(v)) return v;
            return eval(st, *e.a[1], f);
        case EK::GetAttr:
            st.line = e.line;
            return get_attr(v, e.name, st);
        case EK::GetItem: {
            Value k = eval(st, *e.a[1], f);
            st.line = e.line;
            if (v.kind == Kind::Object) {
                check_defined(k);
                if (k.kind == Kind::Str) return v.obj().attr(k.s, st);
                fail(FaultKind::Type, fmt::format("'{}' object is not subscriptable", type_name(v)));
            }
            Value r = get_item(v, k);
            // The subscript form prefers items and tries a method only if the item lookup came
            // back undefined, the reverse of the order in get_attr.
            if (r.kind == Kind::Undefined && k.kind == Kind::Str && has_method(v, k.s)) return get_attr(v, k.s, st);
            if (r.kind == Kind::Undefined && !v.is_mapping() && !v.is_seq() && v.kind != Kind::Str) {
                return Value::undefined(fmt::format("'{}' object is not subscriptable", type_name(v)));
            }
            return r;
        }
        case EK::Slice: {
            Value parts[3];
            // A null pointer marks a part that was left out, as in x[1:], which keeps it apart
            // from a part that was written and evaluated.
            const Value* ptr[3] = {nullptr, nullptr, nullptr};
            for (int i = 0; i < 3; ++i) {
                if (e.a[i + 1]) {
                    parts[i] = eval(st, *e.a[i + 1], f);
                    ptr[i] = &parts[i];
                }
            }
            st.line = e.line;
            return slice(v, ptr[0], ptr[1], ptr[2]);
        }
        case EK::Call: {
            const Expr& target = *e.a[0];
            CallArgs args;
            eval_args(st, e, f, args, 1);
            st.line = e.line;
            // For a target other than an attribute, v is already the callee. Otherwise v is the
            // object before the dot, and the rest of this case has to find the member.
            if (target.kind != EK::GetAttr) return call_value(st, v, args);
            check_defined(v);
            Value result;
            // Built-in methods are called directly on v. Objects are excluded because they supply
            // their members through attr, as a namespace holding a macro or a loop's cycle does.
            if (v.kind != Kind::Object && has_method(v, target.name)) {
                if (!call_method(st, v, target.name, args, result)) {
                    fail(FaultKind::Type, fmt::format("method '{}' of '{}' objects is not supported", target.name, type_name(v)));
                }
                return result;
            }
            return call_value(st, get_attr(v, target.name, st), args);
        }
        case EK::Filter: {
            CallArgs args;
            eval_args(st, e, f, args, 1);
            st.line = e.line;
            return e.filter(st, v, args);
        }
        case EK::Test: {
            CallArgs args;
            eval_args(st, e, f, args, 1);
            st.line = e.line;
            bool r = e.test(st, v, args);
            return Value::boolean(e.negate ? !r : r);
        }
        default:
            return v;
    }
}

Value eval_node(RenderState& st, const Expr& e, Frame& f);

// Evaluates `top`, which may be the outer end of a chain of any length: the links are collected on
// the state's stack with a loop and applied from the innermost out, so the native stack does not
// grow with the chain. `innermost` is the value a filter block's chain starts from.
Value eval_chain(RenderState& st, const Expr& top, Frame& f, const Value* innermost) {
    const Expr* e = &top;
    // `x if a if b ...` nests to the left and `x if a else y if b else ...` to the right; each
    // condition picks the branch to go on with.
    while (e->kind == EK::Cond) {
        // Slot 1 holds the condition, slot 0 the value if it is true and slot 2 the optional else
        // part. Only the chosen branch is ever evaluated.
        Value c = eval(st, *e->a[1], f);
        st.line = e->line;
        if (truthy(c)) {
            e = e->a[0].get();
            continue;
        }
        if (e->a[2]) {
            e = e->a[2].get();
            continue;
        }
        Value u = Value::undefined(fmt::format("the inline if-expression on line {} evaluated to false and no else section was defined", e->line));
        u.safe = true;
        return u;
    }
    if (!is_link(*e)) return eval_node(st, *e, f);
    // Nested evaluations push onto this same vector, so base marks where this call's links begin.
    // Everything below base belongs to callers still at work and must stay untouched.
    std::vector<const Expr*>& links = st.links;
    const std::size_t base = links.size();
    struct Unwind {
        std::vector<const Expr*>& links;
        std::size_t base;
        // Also runs when evaluation throws, so an abandoned chain leaves no links behind for the
        // next user of the stack.
        ~Unwind() { links.resize(base); }
    } unwind{links, base};
    // For a.b + c this pushes the addition, then the attribute access, and stops at the name a.
    // The loop at the end then applies them in reverse: a.b first, the addition second.
    while (e && is_link(*e)) {
        links.push_back(e);
        e = link_subject(*e);
    }
    Value v;
    if (e) v = eval_node(st, *e, f);
    else if (innermost) v = *innermost;
    else if (links.back()->kind == EK::Slice) fail(FaultKind::Type, "a slice inside a subscript tuple is not supported");
    else fail(FaultKind::Type, "a filter without a subject");
    // Links are read by index on each pass. Applying one may evaluate arguments that push onto the
    // same vector and make it reallocate, which would invalidate an iterator or reference kept
    // across the call.
    for (std::size_t i = links.size(); i > base; --i) v = apply_link(st, *links[i - 1], std::move(v), f);
    return v;
}

// Everything but the links of a chain and conditional expressions.
Value eval_node(RenderState& st, const Expr& e, Frame& f) {
    switch (e.kind) {
        case EK::Const: return e.constant;
        case EK::Name: return st.lookup(e.sym, f);
        case EK::List:
        case EK::Tuple: {
            ValueList items;
            items.reserve(e.a.size());
            for (const auto& x : e.a) items.push_back(eval(st, *x, f));
            return Value::list(std::move(items), e.kind == EK::Tuple ? Kind::Tuple : Kind::List);
        }
        case EK::Dict: {
            auto d = std::make_shared<DictData>();
            // Keys and values alternate in e.a, so entry 0 is made of slots 0 and 1, and entry 1
            // of slots 2 and 3.
            for (std::size_t i = 0; i + 1 < e.a.size(); i += 2) {
                Value k = eval(st, *e.a[i], f);
                check_defined(k);
                // Tuples are the one kind of sequence accepted as a key; lists and mappings are
                // refused as unhashable.
                if (k.is_seq() && k.kind != Kind::Tuple) fail(FaultKind::Type, "unhashable type: 'list'");
                if (k.is_mapping()) fail(FaultKind::Type, "unhashable type: 'dict'");
                d->set(std::move(k), eval(st, *e.a[i + 1], f));
            }
            return Value::dict(std::move(d));
        }
        case EK::Neg:
        case EK::Pos: {
            Value v = eval(st, *e.a[0], f);
            st.line = e.line;
            check_defined(v);
            if (!v.is_number()) {
                fail(FaultKind::Type, fmt::format("bad operand type for unary {}: '{}'", e.kind == EK::Neg ? '-' : '+', type_name(v)));
            }
            // Unary plus turns a boolean into an integer and leaves other numbers as they are.
            if (e.kind == EK::Pos) return v.kind == Kind::Bool ? Value::integer(v.as_int()) : v;
            if (v.kind == Kind::Float) return Value::flt(-v.f);
            // A checked negation is needed because the smallest 128-bit integer has no positive
            // counterpart.
            return Value::integer(negate_checked(v.as_int()));
        }
        case EK::Not: {
            Value v = eval(st, *e.a[0], f);
            st.line = e.line;
            return Value::boolean(!truthy(v));
        }
        case EK::Compare: {
            Value left = eval(st, *e.a[0], f);
            // Handles chained comparisons, with one more operand than operators. Each operand is
            // evaluated once and becomes the left side of the next link. For 1 < x < 5 with x at
            // 7, the first test holds and 7 < 5 ends it with false; a failing link leaves later
            // operands unevaluated.
            for (std::size_t i = 0; i < e.ops.size(); ++i) {
                Value right = eval(st, *e.a[i + 1], f);
                st.line = e.line;
                if (!compare_op(e.ops[i], left, right)) return Value::boolean(false);
                left = std::move(right);
            }
            return Value::boolean(true);
        }
        case EK::Concat: {
            std::string out;
            for (const auto& x : e.a) {
                Value v = eval(st, *x, f);
                st.line = e.line;
                write_str(out, v);
            }
            return Value::str(std::move(out));
        }
        default:
            // Chains and conditionals go back to eval_chain, which hands everything else here. A
            // new expression kind therefore needs a case in this switch or an entry in is_link, or
            // the two functions would call each other without end.
            return eval_chain(st, e, f, nullptr);
    }
}

}  // namespace

// Constants and names are answered directly, which spares the commonest leaves the chain handling.
Value eval(RenderState& st, const Expr& e, Frame& f) {
    switch (e.kind) {
        case EK::Const: return e.constant;
        case EK::Name: return st.lookup(e.sym, f);
        default: return eval_chain(st, e, f, nullptr);
    }
}

namespace {

// Runs after a write and measures whichever string st.out points to at that time, so a Print
// inside a macro is held to the limit for the macro's own text. A size equal to the limit still
// passes.
void check_output(RenderState& st) {
    if (st.out->size() > st.output_limit) fail(FaultKind::Limit, fmt::format("output exceeds {} bytes", st.output_limit));
}

// Runs a for statement at the given nesting depth. A null out keeps writing to the current target,
// as exec wants; Loop::call passes its own string to collect the nested loop's text.
void run_for(RenderState& st, const Stmt& s, Frame& f, const Value& iterable, int depth0, std::string* out) {
    std::string* saved = std::exchange(st.out, out ? out : st.out);
    struct Restore {
        RenderState& st;
        std::string* saved;
        ~Restore() { st.out = saved; }
    } restore{st, saved};
    st.line = s.line;
    // The items are collected in full before the first pass, because length, revindex, last and
    // nextitem need to know what is still to come.
    ValueList items = iterate(iterable);
    if (s.cond) {
        ValueList kept;
        // The filter runs over the whole list before the body does, so the loop counters and the
        // else branch see only the items that passed. From 1, 2, 3, 4 with a test for even
        // numbers, length is 2. Each test gets a throwaway frame, and the target is bound to a
        // copy so the item can still be moved into kept.
        for (auto& item : items) {
            Frame cf;
            cf.parent = &f;
            bind_target(st, s.target, item, cf);
            if (truthy(eval(st, *s.cond, cf))) kept.push_back(std::move(item));
        }
        items = std::move(kept);
    }
    if (items.empty()) {
        // The else body runs directly in the surrounding frame, so variables it sets remain
        // visible after the loop.
        exec(st, s.else_body, f);
        return;
    }
    std::shared_ptr<Loop> loop;
    Value loop_value;
    // The loop object is built only when the statement is marked as using it; otherwise loop stays
    // null and the guard below has nothing to clear.
    if (s.uses_loop) {
        loop = std::make_shared<Loop>();
        loop->items = &items;
        loop->depth0 = depth0;
        loop->def = s.recursive ? &s : nullptr;
        loop->scope = &f;
        loop_value = Value::object(loop);
    }
    // A template can keep the loop object in a namespace beyond this call. Clearing both pointers,
    // also on an exception, makes later use fail with a message instead of reading a dead list or
    // frame.
    struct Expire {
        Loop* loop;
        ~Expire() {
            if (loop) loop->items = nullptr, loop->scope = nullptr;
        }
    } expire{loop.get()};
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Each pass starts with a fresh frame, so what the body sets with a plain assignment does
        // not carry over to the next pass or out of the loop.
        Frame iter;
        iter.parent = &f;
        if (loop) {
            loop->index0 = i;
            iter.set(st.tpl.sym_loop, loop_value);
        }
        // The item is copied here, not moved, since previtem and nextitem read from the same list
        // during later and earlier passes.
        bind_target(st, s.target, items[i], iter);
        exec(st, s.body, iter);
    }
}

void assign(RenderState& st, const Target& t, Value v, Frame& f) {
    if (t.attr.empty()) {
        bind_target(st, t, std::move(v), f);
        return;
    }
    // The target is an attribute, such as ns.x, so the object is found through the scopes and
    // changed in place; no frame is written to.
    Value ns = st.lookup(t.sym, f);
    check_defined(ns);
    // The kind is tested first because obj() is meant for object values; only then is the object
    // asked whether it takes the attribute.
    if (ns.kind != Kind::Object || !ns.obj().set_attr(t.attr, std::move(v))) {
        fail(FaultKind::Type, "cannot assign attribute on non-namespace object");
    }
}

}  // namespace

// Runs a body into a string of its own. The child frame keeps assignments made in the body from
// reaching the parent, and st.out is put back even if the body throws.
std::string capture(RenderState& st, const Body& body, Frame& parent) {
    std::string text;
    std::string* saved = std::exchange(st.out, &text);
    struct Restore {
        RenderState& st;
        std::string* saved;
        ~Restore() { st.out = saved; }
    } restore{st, saved};
    Frame child;
    child.parent = &parent;
    exec(st, body, child);
    return text;
}

// Runs statements in order, in the frame it is given. Assignments and macro definitions land in
// that frame, so whoever calls exec decides, by passing a new frame or not, how long they last.
void exec(RenderState& st, const Body& body, Frame& f) {
    for (const auto& sp : body) {
        const Stmt& s = *sp;
        switch (s.kind) {
            case SK::Text:
                st.out->append(s.text);
                break;
            case SK::Print: {
                st.line = s.line;
                Value v = eval(st, *s.e, f);
                write_str(*st.out, v);
                check_output(st);
                break;
            }
            case SK::If: {
                bool done = false;
                // The first true condition wins and later ones are not evaluated. Branches get no
                // frame of their own, so a variable set inside an if is still visible after it.
                for (const auto& [cond, branch] : s.branches) {
                    st.line = cond->line;
                    if (truthy(eval(st, *cond, f))) {
                        exec(st, branch, f);
                        done = true;
                        break;
                    }
                }
                if (!done) exec(st, s.else_body, f);
                break;
            }
            case SK::For: {
                st.line = s.line;
                Value it = eval(st, *s.e, f);
                run_for(st, s, f, it, 0, nullptr);
                check_output(st);
                break;
            }
            case SK::Set: {
                st.line = s.line;
                Value v = eval(st, *s.e, f);
                assign(st, s.target, std::move(v), f);
                break;
            }
            case SK::SetBlock: {
                std::string text = capture(st, s.body, f);
                Value v = Value::str(std::move(text));
                // The optional filters start from the captured text, handed over as innermost
                // because their chain has no subject expression of its own.
                if (s.e) v = eval_chain(st, *s.e, f, &v);
                st.line = s.line;
                assign(st, s.target, std::move(v), f);
                break;
            }
            case SK::Macro: {
                auto m = std::make_shared<Macro>();
                m->def = &s;
                m->closure.parent = &st.root;
                // Copies the locals from the innermost frame outwards. A symbol already copied is
                // skipped, so the nearest definition wins: with x at 1 outside and 2 inside, the
                // macro keeps 2. The root frame is left out because the closure links to it, so
                // the macro sees later changes to root variables.
                for (const Frame* fr = &f; fr && fr != &st.root; fr = fr->parent) {
                    fr->for_each([&](int k, const Value& v) {
                        if (!m->closure.find(k)) m->closure.set(k, v);
                    });
                }
                f.set(s.macro_sym, Value::object(std::move(m)));
                break;
            }
            case SK::CallBlock: {
                st.line = s.line;
                auto caller = std::make_shared<Caller>();
                caller->def = &s;
                caller->scope = &f;
                const Expr& call = *s.e;
                // The callee and the arguments are evaluated separately here, not through the Call
                // link, so that the caller object can be added to the keywords before the call is
                // made.
                Value callee = eval(st, *call.a[0], f);
                CallArgs args;
                eval_args(st, call, f, args, 1);
                args.kw.emplace_back("caller", Value::object(caller));
                st.line = s.line;
                // The macro may have stored the caller object somewhere. Clearing its scope when
                // the statement ends, normally or by an exception, makes a later caller() fail
                // cleanly instead of using a frame that is gone.
                struct Expire {
                    Caller& c;
                    ~Expire() { c.scope = nullptr; }
                } expire{*caller};
                Value r = call_value(st, callee, args);
                write_str(*st.out, r);
                check_output(st);
                break;
            }
            case SK::FilterBlock: {
                Value v = Value::str(capture(st, s.body, f));
                st.line = s.line;
                write_str(*st.out, eval_chain(st, *s.e, f, &v));
                check_output(st);
                break;
            }
            case SK::With: {
                st.line = s.line;
                Frame scope;
                scope.parent = &f;
                std::vector<Value> values;
                // All values are evaluated in the outer frame before any is bound, so they cannot
                // see each other. With an outer a of 5, "with a=1, b=a" gives b the value 5.
                for (const auto& [t, x] : s.with_vars) values.push_back(eval(st, *x, f));
                for (std::size_t i = 0; i < values.size(); ++i) bind_target(st, s.with_vars[i].first, std::move(values[i]), scope);
                exec(st, s.body, scope);
                break;
            }
        }
    }
}

}  // namespace corvane::tmpl
