// Built-in filters and tests, with the behaviour of Jinja's built-ins over Python values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "template/args.hpp"
#include "template/limits.hpp"
#include "template/pystr.hpp"
#include "template/render.hpp"

namespace corvane::tmpl {

namespace {

// Callers keep the returned Value alive while they read its `s`, since text made here from a
// non-string belongs to that Value alone.
Value text_value(const Value& v) {
    // str(v), keeping the storage of strings
    if (v.kind == Kind::Str) return v;
    return Value::str(to_str(v));
}

Value with_safe(Value v, bool safe) {
    v.safe = safe;
    return v;
}

// Works character by character without recognising entities, so text that is already escaped gets
// escaped again: "&lt;" becomes "&amp;lt;". f_escape checks the `safe` mark to avoid this,
// f_forceescape accepts it.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Python's str() of a value used as sort key: lower-cased strings unless case-sensitive.
Value sort_key(const Value& v, bool case_sensitive) {
    if (!case_sensitive && v.kind == Kind::Str) return Value::str(py_lower(v.s));
    return v;
}

// Chooses what a filter compares, joins or adds for an item. No attribute, or none, means the item
// itself; an integer is used as a subscript; a string goes to attribute_path; any other kind fails
// in str_arg.
Value attr_or_self(RenderState& st, const Value& v, const Value* attribute) {
    if (!attribute || attribute->kind == Kind::None) return v;
    if (attribute->kind == Kind::Int) return get_item(v, *attribute);
    return attribute_path(st, v, str_arg(*attribute, "attribute"));
}

// --- JSON (tojson) ---------------------------------------------------------------------------

void json_str(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t p = 0;
    static constexpr char hex[] = "0123456789abcdef";
    auto u4 = [&](unsigned v) {
        out += "\\u";
        for (int i = 3; i >= 0; --i) out.push_back(hex[(v >> (i * 4)) & 0xF]);
    };
    while (p < s.size()) {
        char32_t c = next_cp(s, p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    // DEL needs no escape in JSON and is written as it is. Everything above it is
                    // escaped, so the output holds ASCII bytes only.
                    if (c == 0x7F) {
                        out.push_back(static_cast<char>(c));
                    } else if (c >= 0x10000) {
                        char32_t v = c - 0x10000;
                        u4(0xD800 + (v >> 10));
                        u4(0xDC00 + (v & 0x3FF));
                    } else {
                        u4(c);
                    }
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Appends the JSON form of v to out and recurses into sequences and mappings. A null `indent`
// selects the one-line form; a pointer, even to an empty string, puts each item on its own line.
// `level` is the depth of the container being written: its items stand at level + 1, its closing
// bracket at level.
void json_dump(std::string& out, const Value& v, const std::string* indent, int level) {
    // Reads through `indent`, so it may be called only when that is not null. The size is tested
    // before the line is added, which stops deep nesting with a wide indent early.
    auto newline = [&](int lvl) {
        // Every line repeats the indent once per level: a long one grows the text quickly.
        if (out.size() + 1 + static_cast<std::size_t>(lvl) * indent->size() > kMaxBuild) fail_build_limit("tojson() result");
        out.push_back('\n');
        for (int i = 0; i < lvl; ++i) out += *indent;
    };
    switch (v.kind) {
        case Kind::Undefined: fail_undefined(v);
        case Kind::None: out += "null"; return;
        case Kind::Bool: out += v.b ? "true" : "false"; return;
        case Kind::Int: int128_str(out, v.i); return;
        // NaN and the infinities use Python's spellings. Standard JSON has no such literals, so a
        // strict reader rejects them.
        case Kind::Float:
            if (std::isnan(v.f)) out += "NaN";
            else if (std::isinf(v.f)) out += v.f < 0 ? "-Infinity" : "Infinity";
            else py_float_repr(out, v.f);
            return;
        case Kind::Str: json_str(out, v.s); return;
        default: break;
    }
    // Scalars have returned by now, so only containers open a guard, one for each level of
    // recursion.
    NestGuard nest;
    if (v.is_seq()) {
        ValueList items = iterate(v);
        // Empty containers return before any line break is written, so they stay "[]" or "{}" in
        // the indented form too.
        if (items.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += indent ? "," : ", ";
            if (indent) newline(level + 1);
            json_dump(out, items[i], indent, level + 1);
        }
        if (indent) newline(level);
        out.push_back(']');
        return;
    }
    if (v.is_mapping()) {
        auto items = mapping_items(v);
        if (items.empty()) {
            out += "{}";
            return;
        }
        // Pairs are written in key order, not insertion order. The keys are compared as values
        // before they become text, so the integer key 2 comes before 10.
        std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return compare(x.first, y.first) < 0; });
        out.push_back('{');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += indent ? "," : ", ";
            if (indent) newline(level + 1);
            const Value& k = items[i].first;
            if (k.kind == Kind::Str) {
                json_str(out, k.s);
            } else if (k.kind == Kind::Int || k.kind == Kind::Float || k.kind == Kind::Bool || k.kind == Kind::None) {
                // JSON keys must be strings, so a scalar key is rendered first and then quoted: 1
                // becomes "1", true becomes "true" and none becomes "null".
                std::string ks;
                json_dump(ks, k, nullptr, 0);
                json_str(out, ks);
            } else {
                fail(FaultKind::Type, fmt::format("keys must be str, int, float, bool or None, not {}", type_name(k)));
            }
            out += ": ";
            json_dump(out, items[i].second, indent, level + 1);
        }
        if (indent) newline(level);
        out.push_back('}');
        return;
    }
    fail(FaultKind::Type, fmt::format("Object of type {} is not JSON serializable", type_name(v)));
}

// --- number parsing (int/float filters) ------------------------------------------------------

std::string strip_underscores(std::string_view s, bool& ok) {
    std::string out;
    ok = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An underscore may stand only between two letters or digits: 1_000 passes, while _1, 1_
        // and 1__0 clear `ok`. The scan continues regardless, so the returned text means something
        // only when `ok` is still true.
        if (s[i] == '_') {
            if (i == 0 || i + 1 == s.size() || !std::isalnum(static_cast<unsigned char>(s[i - 1])) ||
                !std::isalnum(static_cast<unsigned char>(s[i + 1]))) {
                ok = false;
            }
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// Accepts surrounding white space, one sign, a 0x, 0o or 0b prefix that matches the base, and
// single underscores between digits. Text that is no number gives nullopt, but a number that is
// too large fails the call. The base must lie in 2…36, which f_int checks.
std::optional<__int128> parse_py_int(std::string_view text, int base) {
    std::string_view s = py_strip(text, StripMode::Both);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // More than two characters are required so that something follows the prefix; a bare "0x"
    // keeps its x, which is then refused as a digit.
    if (s.size() > 2 && s[0] == '0') {
        char k = static_cast<char>(s[1] | 0x20);
        if ((k == 'x' && base == 16) || (k == 'o' && base == 8) || (k == 'b' && base == 2)) {
            s.remove_prefix(2);
            // Python allows one underscore right behind the prefix, as in 0x_ff. strip_underscores
            // would find it at position 0 and reject the number.
            if (!s.empty() && s[0] == '_') s.remove_prefix(1);
        }
    }
    bool ok;
    std::string digits = strip_underscores(s, ok);
    if (!ok || digits.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        // Tested before multiplying: from v at most 2^126 / base, the step reaches at most 2^126 +
        // base − 1. That still fits a signed __int128, so neither the cast nor the negation below
        // can overflow.
        if (v > (static_cast<unsigned __int128>(1) << 126) / static_cast<unsigned>(base)) fail(FaultKind::Value, "integer overflow");
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    __int128 r = static_cast<__int128>(v);
    return neg ? -r : r;
}

std::optional<double> parse_py_float(std::string_view text) {
    std::string_view s = py_strip(text, StripMode::Both);
    std::string lower = py_lower(s);
    std::string_view body = lower;
    bool neg = false;
    // The sign is taken off first because from_chars does not accept a leading plus; it is applied
    // again on return.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
    if (body == "nan") return std::nan("");
    bool ok;
    std::string clean = strip_underscores(body, ok);
    if (!ok || clean.empty()) return std::nullopt;
    // from_chars also understands words such as inf and nan, so letters other than e are refused
    // here. Otherwise "in_f", which has lost its underscore by now, would be read as infinity.
    for (char c : clean)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    double v;
    auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    // The whole text has to be consumed: "1.5.2" stops at the second point and is refused.
    if (res.ptr != clean.data() + clean.size()) return std::nullopt;
    // from_chars leaves v unset when the number is out of range, so a value is filled in: 1e-999
    // becomes 0 and 1e999 infinity.
    if (res.ec == std::errc::result_out_of_range) v = clean.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
    return neg ? -v : v;
}

// Rounds x to `ndigits` decimal places, or to tens, hundreds and so on when negative. Both ways go
// through decimal text instead of scaling by a power of ten, which would add a rounding error of
// its own. NaN and the infinities come back unchanged.
double round_half_even(double x, long long ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits >= 0) {
        if (ndigits > 330) return x;  // finer than any double's digits
        // The first call only measures the length. The formatting works on the stored binary
        // value: 2.675 to two places prints 2.67, because the double lies just below 2.675.
        int len = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(ndigits), x);
        std::string text(static_cast<std::size_t>(len) + 1, '\0');
        std::snprintf(text.data(), text.size(), "%.*f", static_cast<int>(ndigits), x);
        return std::strtod(text.c_str(), nullptr);
    }
    // Rounding to tens, hundreds, ...: work on the exact decimal expansion of x.
    char buf[400];
    // A double has at most 309 digits before the point, so they fit the buffer together with sign
    // and terminator.
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(x));
    std::string digits = buf;
    bool neg = !digits.empty() && digits[0] == '-';
    if (neg) digits.erase(0, 1);
    double frac = std::fabs(x - std::trunc(x));
    auto k = static_cast<std::size_t>(-ndigits);
    // Zeros are added in front until at least k digits exist, so `dropped` is k long: 7 to
    // hundreds becomes "07", with nothing kept.
    if (digits.size() < k) {
        digits.insert(0, k - digits.size(), '0');
    }
    std::string kept = digits.substr(0, digits.size() - k), dropped = digits.substr(digits.size() - k);
    int cmp;  // dropped part (with the fraction) against one half of 10^k
    std::string half = "5" + std::string(k - 1, '0');
    // Both strings have k digits, so comparing text compares numbers. To hundreds, 250 has kept
    // "2" and dropped "50", a tie; 2 is even, so it goes to 200, while 350 goes to 400. A fraction
    // breaks the tie: 250.5 gives 300. With nothing kept, a tie goes down, so 50 gives 0.
    cmp = dropped.compare(half);
    if (cmp == 0 && frac > 0) cmp = 1;
    bool up = cmp > 0 || (cmp == 0 && !kept.empty() && ((kept.back() - '0') % 2 == 1));
    if (kept.empty()) kept = "0";
    if (up) {
        // Carries the increment through trailing nines. For 995 to tens, kept is "99" and the tie
        // goes up: both nines turn to 0 and a 1 is put in front, giving "100" and, with the zero
        // appended below, 1000.
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
        if (i < 0) kept.insert(0, 1, '1');
        else ++kept[static_cast<std::size_t>(i)];
    }
    std::string result = (neg ? "-" : "") + kept + std::string(k, '0');
    return std::strtod(result.c_str(), nullptr);
}

// --- filters ---------------------------------------------------------------------------------

Value f_abs(RenderState&, const Value& v, CallArgs& a) {
    // The binder is created for its constructor alone: with an empty name list it fails the call
    // as soon as an argument is passed.
    Params p(a, "abs", {});
    check_defined(v);
    if (v.kind == Kind::Float) return Value::flt(std::fabs(v.f));
    if (v.kind == Kind::Int || v.kind == Kind::Bool) {
        __int128 x = v.as_int();
        // The lowest 128-bit integer has no positive counterpart, hence a checked negation instead
        // of a plain minus.
        return Value::integer(x < 0 ? negate_checked(x) : x);
    }
    fail(FaultKind::Type, fmt::format("bad operand type for abs(): '{}'", type_name(v)));
}

Value f_attr(RenderState& st, const Value& v, CallArgs& a) {
    Params p(a, "attr", {"name"});
    // kNone stands for a missing required argument: str_arg fails on it, so no separate presence
    // check is needed. The same idiom works with int_of in other filters.
    std::string_view name = str_arg(p.get_or(0, kNone), "attribute name");
    check_defined(v);
    if (v.kind == Kind::Object) return v.obj().attr(name, st);
    // For values other than objects only methods are looked up. A name that is none yields
    // undefined, without a look at a mapping's keys.
    if (has_method(v, name)) return get_attr(v, name, st);
    return Value::undefined(fmt::format("'{}' object has no attribute '{}'", type_name(v), name));
}

Value f_batch(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "batch", {"linecount", "fill_with"});
    __int128 n = int_of(p.get_or(0, kNone), "linecount");
    if (n <= 0) fail(FaultKind::Value, "batch size must be positive");
    const Value* fill = p.get(1);
    ValueList items = iterate(v), out, cur;
    // Five items with linecount 2 give [1, 2], [3, 4] and [5]; fill_with 0 turns the last into [5,
    // 0]. The comparison is made in 128 bits, so a linecount beyond size_t is never reached and
    // all items land in one batch.
    for (auto& x : items) {
        cur.push_back(x);
        if (static_cast<__int128>(cur.size()) == n) out.push_back(Value::list(std::exchange(cur, {})));
    }
    if (!cur.empty()) {
        if (fill && fill->kind != Kind::None) {
            // Only padding can make the result larger than the input, so linecount is bounded here
            // and not for the plain form.
            if (n > static_cast<__int128>(kMaxRange)) fail(FaultKind::Limit, fmt::format("batch() with fill_with is limited to {} items", kMaxRange));
            cur.resize(static_cast<std::size_t>(n), *fill);
        }
        out.push_back(Value::list(std::move(cur)));
    }
    return Value::list(std::move(out));
}

Value f_capitalize(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "capitalize", {});
    return Value::str(py_capitalize(text_value(v).s));
}

Value f_center(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "center", {"width"});
    Value w = Value::integer(80);
    __int128 width = int_of(p.get_or(0, w), "width");
    Value s = text_value(v);
    auto len = static_cast<__int128>(cp_count(s.s));
    if (width <= len) return s;
    // Width and length count code points. Only the padding is bounded here, before any of it is
    // allocated.
    std::size_t marg = build_size(width - len, "center() width");
    // Places the odd space as Python's str.center does. "ab" in width 5 has margin 3, and both
    // margin and width are odd, so 2 spaces go left and 1 right. "a" in width 4 also has margin 3,
    // but the even width puts 1 left and 2 right.
    std::size_t left = marg / 2 + (marg & static_cast<std::size_t>(width) & 1);
    std::string out(left, ' ');
    out += s.s;
    out.append(marg - left, ' ');
    return Value::str(std::move(out));
}

Value f_default(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "default", {"default_value", "boolean"});
    // Static because get_or may return a reference to it, and so that it is built only once.
    static const Value empty = Value::str_view("");
    const Value& dflt = p.get_or(0, empty);
    bool boolean = p.flag(1, false);
    // There is no check_defined here, since replacing an undefined subject is the point. Without
    // `boolean`, values such as none, 0 and "" are kept; with it they give way as well.
    if (v.kind == Kind::Undefined || (boolean && !truthy(v))) return dflt;
    return v;
}

Value f_dictsort(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "dictsort", {"case_sensitive", "by", "reverse"});
    bool cs = p.flag(0, false);
    static const Value key = Value::str_view("key");
    std::string_view by = str_arg(p.get_or(1, key), "by");
    bool rev = p.flag(2, false);
    int pos;
    if (by == "key") pos = 0;
    else if (by == "value") pos = 1;
    else fail(FaultKind::Value, "You can only sort by either \"key\" or \"value\"");
    check_defined(v);
    if (!v.is_mapping()) fail(FaultKind::Type, fmt::format("'{}' object has no attribute 'items'", type_name(v)));
    auto items = mapping_items(v);
    // `reverse` flips the comparison instead of turning the sorted list around, so pairs with
    // equal keys keep their original order in both directions.
    std::stable_sort(items.begin(), items.end(), [&](const auto& x, const auto& y) {
        const Value& kx = pos == 0 ? x.first : x.second;
        const Value& ky = pos == 0 ? y.first : y.second;
        int c = compare(sort_key(kx, cs), sort_key(ky, cs));
        return rev ? c > 0 : c < 0;
    });
    ValueList out;
    for (auto& [k, val] : items) out.push_back(Value::list({k, val}, Kind::Tuple));
    return Value::list(std::move(out));
}

Value f_escape(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "escape", {});
    check_defined(v);
    // A string that already carries the mark passes unchanged, so applying escape twice escapes
    // once.
    if (v.kind == Kind::Str && v.safe) return v;
    return with_safe(Value::str(html_escape(to_str(v))), true);
}

Value f_forceescape(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "forceescape", {});
    return with_safe(Value::str(html_escape(to_str(v))), true);
}

Value f_first(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "first", {});
    ValueList items = iterate(v);
    // An empty sequence gives an undefined value instead of failing here, so a following `default`
    // can replace it.
    if (items.empty()) return Value::undefined("No first item, sequence was empty.");
    return items.front();
}

Value f_last(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "last", {});
    ValueList items = iterate(v);
    if (items.empty()) return Value::undefined("No last item, sequence was empty.");
    return items.back();
}

Value f_float(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "float", {"default"});
    static const Value zero = Value::flt(0.0);
    const Value& dflt = p.get_or(0, zero);
    // The default covers text that does not parse and values of other kinds. An undefined subject
    // fails here, even when a default was given.
    check_defined(v);
    if (v.is_number()) return Value::flt(v.as_double());
    if (v.kind == Kind::Str) {
        if (auto d = parse_py_float(v.s)) return Value::flt(*d);
    }
    return dflt;
}

Value f_int(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "int", {"default", "base"});
    static const Value zero = Value::integer(0), ten = Value::integer(10);
    const Value& dflt = p.get_or(0, zero);
    __int128 base = int_of(p.get_or(1, ten), "base");
    check_defined(v);
    // `base` matters for text only; a number ignores it.
    if (v.kind == Kind::Int || v.kind == Kind::Bool) return Value::integer(v.as_int());
    if (v.kind == Kind::Float) {
        return Value::integer(float_to_int(v.f));
    }
    if (v.kind == Kind::Str) {
        // Text is read as an integer in `base` first and as a float after that. "1e3" therefore
        // gives 1000, and "12" with base 2, which is no binary number, still gives 12. A base
        // outside 2…36 leaves only the float route.
        if (base >= 2 && base <= 36) {
            if (auto i = parse_py_int(v.s, static_cast<int>(base))) return Value::integer(*i);
        }
        if (auto d = parse_py_float(v.s)) {
            return Value::integer(float_to_int(*d));
        }
    }
    return dflt;
}

Value f_indent(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "indent", {"width", "first", "blank"});
    static const Value four = Value::integer(4);
    const Value& w = p.get_or(0, four);
    std::string ind;
    if (w.kind == Kind::Str) ind = std::string(w.s);
    else ind.assign(build_size(int_of(w, "width"), "indent() width"), ' ');
    bool first = p.flag(1, false), blank = p.flag(2, false);
    check_defined(v);
    if (v.kind != Kind::Str) fail(FaultKind::Type, fmt::format("indent expects a string, not '{}'", type_name(v)));
    std::string s(v.s);
    // The extra newline keeps a final line break alive: "a\n" becomes "a\n\n" and splits into "a"
    // and an empty line, which are joined to "a\n" again. Text without a final break gains none.
    s += "\n";
    auto lines = py_splitlines(s);
    // Bound the whole result before building it: the indent goes before each line it reaches.
    if (!ind.empty()) {
        // Counts the lines that will receive the indent, by the same rule as the code that builds
        // them: the first only with `first`, an empty later one only with `blank`. A change there
        // has to be repeated here.
        std::size_t reached = first ? 1 : 0;
        for (std::size_t i = 1; i < lines.size(); ++i) reached += blank || !lines[i].empty();
        // The division comes first so that the product in the second test cannot overflow.
        if (reached > kMaxBuild / ind.size() || reached * ind.size() + s.size() > kMaxBuild) fail_build_limit("indent() result");
    }
    std::string rv;
    // With an indent of two spaces, "a\n\nb" becomes "a\n  \n  b" when `blank` is set and "a\n\n
    // b" when it is not. The first line is left to the `first` test at the end.
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) rv += "\n" + ind;
            rv += lines[i];
        }
    } else {
        rv = lines.empty() ? std::string() : std::string(lines[0]);
        if (lines.size() > 1) {
            rv += "\n";
            for (std::size_t i = 1; i < lines.size(); ++i) {
                if (i > 1) rv += "\n";
                if (!lines[i].empty()) rv += ind;
                rv += lines[i];
            }
        }
    }
    if (first) rv = ind + rv;
    return Value::str(std::move(rv));
}

Value f_items(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "items", {});
    // An undefined subject counts as an empty mapping, while any other value that is no mapping
    // fails.
    if (v.kind == Kind::Undefined) return Value::list({});
    if (!v.is_mapping()) fail(FaultKind::Type, "Can only get item pairs from a mapping.");
    ValueList out;
    for (auto& [k, val] : mapping_items(v)) out.push_back(Value::list({k, val}, Kind::Tuple));
    return Value::list(std::move(out));
}

Value f_join(RenderState& st, const Value& v, CallArgs& a) {
    Params p(a, "join", {"d", "attribute"});
    static const Value empty = Value::str_view("");
    std::string_view sep = str_arg(p.get_or(0, empty), "separator");
    const Value* attribute = p.get(1);
    std::string out;
    bool first = true;
    // The separator goes before each item but the first, so an empty sequence gives "" and a
    // single item stands alone. Items are written as text, so numbers can be joined as well.
    for (const Value& x : iterate(v)) {
        if (!first) out += sep;
        first = false;
        write_str(out, attr_or_self(st, x, attribute));
    }
    return Value::str(std::move(out));
}

Value f_length(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "length", {});
    return Value::integer(static_cast<__int128>(length(v)));
}

Value f_list(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "list", {});
    return Value::list(iterate(v));
}

Value f_lower(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "lower", {});
    return Value::str(py_lower(text_value(v).s));
}

Value f_upper(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "upper", {});
    return Value::str(py_upper(text_value(v).s));
}

Value f_title(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "title", {});
    return Value::str(jinja_title(text_value(v).s));
}

Value f_map(RenderState& st, const Value& v, CallArgs& a) {
    // A falsy subject ends here with an empty list, before the arguments are looked at; wrong
    // arguments go unnoticed in that case.
    if (!truthy(v)) return Value::list({});
    ValueList items = iterate(v);
    ValueList out;
    out.reserve(items.size());
    // Without positional arguments this is the attribute form, map(attribute="name"). Otherwise
    // the first one names a filter, and the remaining ones go to that filter together with the
    // keywords.
    if (a.pos.empty()) {
        const Value* attribute = a.kwarg("attribute");
        if (!attribute) fail(FaultKind::Type, "map() needs a filter name or attribute=");
        const Value* dflt = a.kwarg("default");
        for (const auto& [k, x] : a.kw)
            if (k != "attribute" && k != "default") fail(FaultKind::Type, fmt::format("Unexpected keyword argument '{}'", k));
        for (const Value& x : items) {
            Value r = attr_or_self(st, x, attribute);
            // `default` replaces only a lookup that came out undefined; an attribute whose value
            // is none is kept.
            if (r.kind == Kind::Undefined && dflt) r = *dflt;
            out.push_back(std::move(r));
        }
        return Value::list(std::move(out));
    }
    std::string_view name = str_arg(a.pos[0], "filter name");
    CallArgs rest;
    rest.pos.assign(a.pos.begin() + 1, a.pos.end());
    rest.kw = a.kw;
    for (const Value& x : items) {
        // Filters take their arguments by mutable reference, so each item gets a fresh copy.
        CallArgs copy = rest;
        out.push_back(apply_filter(st, name, x, copy));
    }
    return Value::list(std::move(out));
}

// Shared body of select, reject, selectattr and rejectattr. With `attr` the test looks at an
// attribute of the item, though the item itself is what gets kept. `want` is the outcome that
// keeps an item, so rejecting is selecting with false.
Value select_impl(RenderState& st, const Value& v, CallArgs& a, bool attr, bool want) {
    if (!truthy(v)) return Value::list({});
    ValueList items = iterate(v);
    // Position of the test name among the positional arguments: 0, or 1 when the attribute name
    // comes before it. What follows the test name is passed on to the test.
    std::size_t next = 0;
    std::string_view attribute;
    if (attr) {
        if (a.pos.empty()) fail(FaultKind::Type, "Missing parameter for attribute name");
        attribute = str_arg(a.pos[0], "attribute");
        next = 1;
    }
    std::string_view test;
    CallArgs rest;
    if (a.pos.size() > next) {
        test = str_arg(a.pos[next], "test name");
        rest.pos.assign(a.pos.begin() + static_cast<std::ptrdiff_t>(next) + 1, a.pos.end());
        rest.kw = a.kw;
    }
    ValueList out;
    for (const Value& x : items) {
        Value subject = attr ? attribute_path(st, x, attribute) : x;
        bool ok;
        // Without a test name the subject's truth value decides, so a bare select drops falsy
        // items.
        if (test.empty()) {
            ok = truthy(subject);
        } else {
            CallArgs copy = rest;
            ok = apply_test(st, test, subject, copy);
        }
        if (ok == want) out.push_back(x);
    }
    return Value::list(std::move(out));
}

Value f_select(RenderState& st, const Value& v, CallArgs& a) { return select_impl(st, v, a, false, true); }
Value f_reject(RenderState& st, const Value& v, CallArgs& a) { return select_impl(st, v, a, false, false); }
Value f_selectattr(RenderState& st, const Value& v, CallArgs& a) { return select_impl(st, v, a, true, true); }
Value f_rejectattr(RenderState& st, const Value& v, CallArgs& a) { return select_impl(st, v, a, true, false); }

Value minmax(RenderState& st, const Value& v, CallArgs& a, bool want_max) {
    Params p(a, want_max ? "max" : "min", {"case_sensitive", "attribute"});
    bool cs = p.flag(0, false);
    const Value* attribute = p.get(1);
    ValueList items = iterate(v);
    if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
    std::size_t best = 0;
    // The best key is kept beside its index, so each item's attribute is looked up once.
    Value best_key = sort_key(attr_or_self(st, items[0], attribute), cs);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Value k = sort_key(attr_or_self(st, items[i], attribute), cs);
        int c = compare(k, best_key);
        // Only a strictly better key replaces the current one, so the first of several equal items
        // wins. The item is returned, not its key: with an attribute the caller gets the whole
        // object.
        if (want_max ? c > 0 : c < 0) {
            best = i;
            best_key = std::move(k);
        }
    }
    return items[best];
}

Value f_max(RenderState& st, const Value& v, CallArgs& a) { return minmax(st, v, a, true); }
Value f_min(RenderState& st, const Value& v, CallArgs& a) { return minmax(st, v, a, false); }

Value f_replace(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "replace", {"old", "new", "count"});
    Value s = text_value(v);
    std::string_view old = str_arg(p.get_or(0, kNone), "old"), repl = str_arg(p.get_or(1, kNone), "new");
    const Value* cnt = p.get(2);
    // −1 means no limit, and both branches below treat any negative count given by the template
    // the same way.
    __int128 count = cnt && cnt->kind != Kind::None ? int_of(*cnt, "count") : -1;
    std::string out;
    if (old.empty()) {
        // Python inserts the replacement before every code point and at the end.
        std::size_t pos = 0;
        __int128 done = 0;
        while (true) {
            if (count >= 0 && done >= count) {
                out.append(s.s.substr(pos));
                break;
            }
            out += repl;
            ++done;
            // Tested after the replacement was written, so the end of the text gets one as well:
            // "ab" with "-" gives "-a-b-", and empty text gives "-". With count 2 the result is
            // "-a-b".
            if (pos >= s.s.size()) break;
            std::size_t start = pos;
            next_cp(s.s, pos);
            out.append(s.s.substr(start, pos - start));
        }
        return Value::str(std::move(out));
    }
    std::size_t pos = 0;
    __int128 done = 0;
    while (count < 0 || done < count) {
        // The search resumes behind the match, so matches do not overlap and the inserted text is
        // not searched: replacing "aa" by "b" in "aaa" gives "ba".
        std::size_t hit = s.s.find(old, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.s.substr(pos, hit - pos));
        out += repl;
        pos = hit + old.size();
        ++done;
    }
    out.append(s.s.substr(pos));
    return Value::str(std::move(out));
}

Value f_reverse(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "reverse", {});
    check_defined(v);
    if (v.kind == Kind::Str) {
        // Reversing bytes would tear characters of several bytes apart, so the string is
        // reassembled from its characters in reverse. Text stays text, while every other subject
        // comes back as a list.
        ValueList chars = iterate(v);
        std::string out;
        out.reserve(v.s.size());
        for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += it->s;
        return Value::str(std::move(out));
    }
    ValueList items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
}

Value f_round(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "round", {"precision", "method"});
    static const Value zero = Value::integer(0), common = Value::str_view("common");
    __int128 prec = int_of(p.get_or(0, zero), "precision");
    std::string_view method = str_arg(p.get_or(1, common), "method");
    check_defined(v);
    if (!v.is_number()) fail(FaultKind::Type, fmt::format("type {} doesn't define __round__ method", type_name(v)));
    if (method != "common" && method != "ceil" && method != "floor") {
        fail(FaultKind::Value, "method must be common, ceil or floor");
    }
    if (method == "common") {
        // Past 400 digits either way every double is already rounded, or rounds to zero.
        auto digits = static_cast<long long>(std::clamp<__int128>(prec, -400, 400));
        if (v.kind != Kind::Float) {
            // An integer has no places after the point, so a precision of 0 or more leaves it
            // alone.
            if (prec >= 0) return Value::integer(v.as_int());
            // round(int, negative) stays an int, half to even
            double r = round_half_even(static_cast<double>(v.as_int()), digits);
            return Value::integer(float_to_int(r));
        }
        return Value::flt(round_half_even(v.f, digits));
    }
    // ceil and floor scale, cut and scale back: 3.14 with precision 1 and ceil goes to 31.4, then
    // 32, then 3.2. Unlike the common method, they return a float for integers too.
    double scale = std::pow(10.0, static_cast<double>(prec));
    // As doubles, 10^400 is infinite and 10^−400 is 0; either would make the division below
    // meaningless.
    if (!std::isfinite(scale) || scale == 0.0) fail(FaultKind::Value, fmt::format("round() precision {} is out of range", prec));
    double x = v.as_double() * scale;
    double r = method == "ceil" ? std::ceil(x) : std::floor(x);
    return Value::flt(r / scale);
}

Value f_safe(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "safe", {});
    // Nothing is escaped here. The value becomes text and gets the mark that f_escape and the
    // `escaped` test read.
    return with_safe(text_value(v), true);
}

Value f_slice(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "slice", {"slices", "fill_with"});
    __int128 slices = int_of(p.get_or(0, kNone), "slices");
    if (slices <= 0) fail(FaultKind::Value, "slices must be positive");
    // More slices than items is allowed and yields empty ones, so the length of the input does not
    // bound the result.
    if (slices > static_cast<__int128>(kMaxRange)) fail(FaultKind::Limit, fmt::format("slice() is limited to {} slices", kMaxRange));
    const Value* fill = p.get(1);
    ValueList seq = iterate(v);
    auto n = static_cast<__int128>(seq.size());
    // The first with_extra slices take one item more, and `offset` counts the extras handed out so
    // far. Seven items in three slices: per = 2 and with_extra = 1, so the ranges are 0…3, 3…5 and
    // 5…7, ends excluded. A filler then goes to the second and third, making all three equally
    // long.
    __int128 per = n / slices, with_extra = n % slices, offset = 0;
    ValueList out;
    for (__int128 i = 0; i < slices; ++i) {
        __int128 start = offset + i * per;
        if (i < with_extra) ++offset;
        __int128 end = offset + (i + 1) * per;
        ValueList part(seq.begin() + static_cast<std::ptrdiff_t>(start), seq.begin() + static_cast<std::ptrdiff_t>(end));
        if (fill && fill->kind != Kind::None && i >= with_extra) part.push_back(*fill);
        out.push_back(Value::list(std::move(part)));
    }
    return Value::list(std::move(out));
}

Value f_sort(RenderState& st, const Value& v, CallArgs& a) {
    Params p(a, "sort", {"reverse", "case_sensitive", "attribute"});
    bool rev = p.flag(0, false), cs = p.flag(1, false);
    const Value* attribute = p.get(2);
    ValueList items = iterate(v);
    // Each key is computed once and sorted together with its item's index; the items themselves
    // are copied only at the end, in the new order.
    std::vector<std::pair<Value, std::size_t>> keys;
    keys.reserve(items.size());
    std::vector<std::string_view> attrs;
    if (attribute && attribute->kind == Kind::Str) {
        std::string_view all = attribute->s;
        // Splits "a,b" into two names. The piece behind the last comma is added before leaving, so
        // text without a comma gives exactly one. Pieces are taken as written, spaces included.
        for (std::size_t pos = 0;;) {
            std::size_t comma = all.find(',', pos);
            attrs.push_back(all.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Several attributes form a list as key, so later ones matter only where earlier ones are
        // equal. One attribute, an integer or none at all takes the plain route through
        // attr_or_self.
        if (attrs.size() > 1) {
            ValueList parts;
            for (auto part : attrs) parts.push_back(sort_key(attribute_path(st, items[i], part), cs));
            keys.emplace_back(Value::list(std::move(parts)), i);
        } else {
            keys.emplace_back(sort_key(attr_or_self(st, items[i], attribute), cs), i);
        }
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
        int c = compare(x.first, y.first);
        return rev ? c > 0 : c < 0;
    });
    ValueList out;
    out.reserve(items.size());
    for (auto& k : keys) out.push_back(items[k.second]);
    return Value::list(std::move(out));
}

Value f_string(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "string", {});
    check_defined(v);
    return text_value(v);
}

Value f_sum(RenderState& st, const Value& v, CallArgs& a) {
    Params p(a, "sum", {"attribute", "start"});
    const Value* attribute = p.get(0);
    static const Value zero = Value::integer(0);
    Value total = p.get_or(1, zero);
    // Refused before any item is read, so a string start fails even for an empty sequence.
    if (total.kind == Kind::Str) fail(FaultKind::Type, "sum() can't sum strings [use ''.join(seq) instead]");
    // Adds from left to right, beginning with `start`; an empty sequence returns `start`
    // unchanged.
    for (const Value& x : iterate(v)) total = binary_op(BinOp::Add, total, attr_or_self(st, x, attribute));
    return total;
}

// Groups sorted by the attribute's value; each group is a (grouper, list) tuple whose parts also
// read as `.grouper` and `.list`.
Value f_groupby(RenderState& st, const Value& v, CallArgs& a) {
    Params p(a, "groupby", {"attribute", "default", "case_sensitive"});
    const Value& attribute = p.get_or(0, kNone);
    const Value* dflt = p.get(1);
    bool cs = p.flag(2, false);
    // Yields the key as the template sees it, before case folding. It is called once per item for
    // sorting, and again below to label a group when case is ignored.
    auto key_of = [&](const Value& item) {
        Value k = attr_or_self(st, item, &attribute);
        if (k.kind == Kind::Undefined && dflt) k = *dflt;
        return k;
    };
    ValueList items = iterate(v);
    std::vector<std::pair<Value, std::size_t>> keys;
    for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(sort_key(key_of(items[i]), cs), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return compare(x.first, y.first) < 0; });
    ValueList out;
    // Sorting has placed equal keys side by side, so each pass takes one run from i up to j. For
    // "b", "B", "a" without case sensitivity the groups are "a" with one member and "b" with two;
    // the stable sort keeps "b" first, so it names the group.
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        ValueList members;
        while (j < keys.size() && equals(keys[j].first, keys[i].first)) members.push_back(items[keys[j++].second]);
        // Without case sensitivity the group shows the first member's own value.
        Value grouper = cs ? keys[i].first : key_of(members.front());
        // `members` may be moved only now, because the line before still reads its first element.
        out.push_back(Value::list({std::move(grouper), Value::list(std::move(members))}, Kind::Tuple));
        i = j;
    }
    return Value::list(std::move(out));
}

Value f_trim(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "trim", {"chars"});
    Value s = text_value(v);
    const Value* chars = p.get(0);
    Value r;
    // An explicit none means the same as no argument: strip white space.
    if (chars && chars->kind != Kind::None) {
        std::string_view cs = str_arg(*chars, "chars");
        r = Value::str_view(py_strip(s.s, StripMode::Both, &cs));
    } else {
        r = Value::str_view(py_strip(s.s, StripMode::Both));
    }
    // The result only views part of the text in `s`. Sharing its holder keeps those bytes alive
    // after `s` is gone.
    r.hold = s.hold;
    return r;
}

Value f_truncate(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "truncate", {"length", "killwords", "end", "leeway"});
    static const Value dlen = Value::integer(255), dend = Value::str_view("..."), dlee = Value::integer(5);
    __int128 len = int_of(p.get_or(0, dlen), "length");
    bool kill = p.flag(1, false);
    std::string_view end = str_arg(p.get_or(2, dend), "end");
    const Value* lee = p.get(3);
    __int128 leeway = lee && lee->kind != Kind::None ? int_of(*lee, "leeway") : 5;
    auto end_len = static_cast<__int128>(cp_count(end));
    // The end mark counts towards the length, so it has to fit; this also keeps len − end_len
    // below from going negative.
    if (len < end_len) fail(FaultKind::Value, fmt::format("expected length >= {}, got {}", end_len, len));
    if (leeway < 0) fail(FaultKind::Value, fmt::format("expected leeway >= 0, got {}", leeway));
    __int128 room;  // both are at least 0: only a sum past any length can overflow
    if (__builtin_add_overflow(len, leeway, &room)) room = len;
    check_defined(v);
    if (v.kind != Kind::Str) {
        // Like Jinja: a short enough sized value passes through unchanged.
        if (static_cast<__int128>(length(v)) <= room) return v;
        fail(FaultKind::Type, fmt::format("truncate expects a string, not '{}'", type_name(v)));
    }
    const Value& s = v;
    // A text that overshoots by no more than the leeway stays whole: with the defaults that means
    // up to 260 characters.
    if (static_cast<__int128>(cp_count(s.s)) <= room) return s;
    // With length 9 and "...", six characters of "foo bar baz qux" remain: "foo ba". With
    // killwords the result is "foo ba...", otherwise the head goes back to its last space and
    // gives "foo...". A head without a space is cut inside the word either way.
    std::string_view head = s.s.substr(0, cp_offset(s.s, static_cast<std::size_t>(len - end_len)));
    if (kill) return Value::str(std::string(head) + std::string(end));
    auto sp = head.rfind(' ');
    std::string_view kept = sp == std::string_view::npos ? head : head.substr(0, sp);
    return Value::str(std::string(kept) + std::string(end));
}

Value f_unique(RenderState& st, const Value& v, CallArgs& a) {
    Params p(a, "unique", {"case_sensitive", "attribute"});
    bool cs = p.flag(0, false);
    const Value* attribute = p.get(1);
    ValueList out, seen;
    // Keeps the first item for each key, in input order: "a", "A", "b" gives "a", "b" unless case
    // matters. Every key is compared with all those kept so far, so the cost grows with the square
    // of the distinct keys.
    for (const Value& x : iterate(v)) {
        Value k = sort_key(attr_or_self(st, x, attribute), cs);
        bool dup = false;
        for (const Value& s : seen)
            if (equals(s, k)) dup = true;
        if (!dup) {
            seen.push_back(std::move(k));
            out.push_back(x);
        }
    }
    return Value::list(std::move(out));
}

Value f_wordcount(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "wordcount", {});
    Value s = text_value(v);
    std::size_t count = 0, pos = 0;
    bool in_word = false;
    while (pos < s.s.size()) {
        // Counts the places where a run of word characters begins, so several separators in a row
        // do not add words: "one  two" gives 2.
        bool w = is_word_char(next_cp(s.s, pos));
        if (w && !in_word) ++count;
        in_word = w;
    }
    return Value::integer(static_cast<__int128>(count));
}

Value f_tojson(RenderState&, const Value& v, CallArgs& a) {
    Params p(a, "tojson", {"indent"});
    const Value* ind = p.get(0);
    std::string indent_text;
    // A flag of its own, because indent 0 yields an empty text and still asks for one item per
    // line. A string is used as the indent itself.
    bool use_indent = false;
    if (ind && ind->kind != Kind::None) {
        use_indent = true;
        if (ind->kind == Kind::Str) indent_text = std::string(ind->s);
        else indent_text.assign(build_size(int_of(*ind, "indent"), "tojson() indent"), ' ');
    }
    std::string raw;
    json_dump(raw, v, use_indent ? &indent_text : nullptr, 0);
    std::string out;
    out.reserve(raw.size());
    // Inside a JSON string such an escape reads back as the same character, while no raw <, >, &
    // or ' is left that HTML could interpret. That is why the result carries the mark and f_escape
    // leaves it alone.
    for (char c : raw) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default: out.push_back(c);
        }
    }
    return with_safe(Value::str(std::move(out)), true);
}

Value f_format(RenderState&, const Value& v, CallArgs& a) {
    std::string_view fmtstr = str_arg(v, "format string");
    // Python's % operator takes either a tuple or a dict. Positional values become the tuple, and
    // keywords the dict that %(name)s reads from, so the two cannot be mixed.
    if (!a.pos.empty() && !a.kw.empty()) fail(FaultKind::Type, "can't handle positional and keyword arguments at the same time");
    if (!a.kw.empty()) {
        auto d = std::make_shared<DictData>();
        for (auto& [k, x] : a.kw) d->set(Value::str(std::string(k)), x);
        return Value::str(percent_format(fmtstr, Value::dict(d)));
    }
    return Value::str(percent_format(fmtstr, Value::list(a.pos, Kind::Tuple)));
}

struct FilterEntry {
    std::string_view name;
    FilterFn fn;
};

// Some names share a function: count and length, d and default, e and escape. find_filter scans
// from the front, so the order is free, but of two entries with the same name the first would win.
constexpr FilterEntry kFilters[] = {
    {"abs", f_abs}, {"attr", f_attr}, {"batch", f_batch}, {"capitalize", f_capitalize}, {"center", f_center},
    {"count", f_length}, {"d", f_default}, {"default", f_default}, {"dictsort", f_dictsort}, {"e", f_escape},
    {"escape", f_escape}, {"first", f_first}, {"float", f_float}, {"forceescape", f_forceescape},
    {"format", f_format}, {"groupby", f_groupby}, {"indent", f_indent}, {"int", f_int}, {"items", f_items}, {"join", f_join},
    {"last", f_last}, {"length", f_length}, {"list", f_list}, {"lower", f_lower}, {"map", f_map}, {"max", f_max},
    {"min", f_min}, {"reject", f_reject}, {"rejectattr", f_rejectattr}, {"replace", f_replace},
    {"reverse", f_reverse}, {"round", f_round}, {"safe", f_safe}, {"select", f_select},
    {"selectattr", f_selectattr}, {"slice", f_slice}, {"sort", f_sort}, {"string", f_string}, {"sum", f_sum},
    {"title", f_title}, {"tojson", f_tojson}, {"trim", f_trim}, {"truncate", f_truncate}, {"unique", f_unique},
    {"upper", f_upper}, {"wordcount", f_wordcount},
};

// --- tests -----------------------------------------------------------------------------------

// Type tests answer false for an undefined value; the others fail on it, as strict mode does.
bool t_defined(RenderState&, const Value& v, CallArgs&) { return v.kind != Kind::Undefined; }
bool t_undefined(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Undefined; }
bool t_none(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::None; }
bool t_boolean(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Bool; }
// Only the boolean itself passes: the integer 1 is not `true`, and 0 is not `false`.
bool t_true(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Bool && v.b; }
bool t_false(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Bool && !v.b; }
// Booleans have a kind of their own and are no integers here, although int_of accepts them as
// such.
bool t_integer(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Int; }
bool t_float(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Float; }
bool t_number(RenderState&, const Value& v, CallArgs&) { return v.is_number(); }
bool t_string(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Str; }
bool t_mapping(RenderState&, const Value& v, CallArgs&) { return v.is_mapping(); }
// Strings and mappings count as sequences too, as in Jinja, whose test asks only for a length and
// item access.
bool t_sequence(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Str || v.is_seq() || v.is_mapping(); }
bool t_escaped(RenderState&, const Value& v, CallArgs&) { return v.kind == Kind::Str && v.safe; }
// An undefined value passes, because Jinja's Undefined class defines __call__.
bool t_callable(RenderState&, const Value& v, CallArgs&) {
    return v.kind == Kind::Undefined || (v.kind == Kind::Object && v.obj().callable());
}
bool t_iterable(RenderState&, const Value& v, CallArgs&) {
    // The accepted kinds are those of t_sequence; the difference is that an undefined value fails
    // here instead of answering false.
    check_defined(v);
    return v.kind == Kind::Str || v.is_seq() || v.is_mapping();
}

// Fetches the operand of a test that takes one, given either as the single positional argument or
// by keyword without any positional one. The result refers into `a`.
const Value& one_arg(CallArgs& a, std::string_view name) {
    if (a.pos.size() == 1) return a.pos[0];
    if (const Value* v = a.kwarg(name); v && a.pos.empty()) return *v;
    fail(FaultKind::Type, fmt::format("test expects exactly one argument ({})", name));
}

bool t_even(RenderState&, const Value& v, CallArgs&) {
    return equals(binary_op(BinOp::Mod, v, Value::integer(2)), Value::integer(0));
}
bool t_odd(RenderState&, const Value& v, CallArgs&) {
    // The comparison with 1 needs a remainder that takes the sign of the divisor: −3 must give 1,
    // not the −1 of C++'s own operator.
    return equals(binary_op(BinOp::Mod, v, Value::integer(2)), Value::integer(1));
}
bool t_divisibleby(RenderState&, const Value& v, CallArgs& a) {
    return equals(binary_op(BinOp::Mod, v, one_arg(a, "num")), Value::integer(0));
}
bool t_eq(RenderState&, const Value& v, CallArgs& a) { return equals(v, one_arg(a, "other")); }
bool t_ne(RenderState&, const Value& v, CallArgs& a) { return !equals(v, one_arg(a, "other")); }
// The ordering tests compare with −1, 0 and 1 exactly. Any other result of compare makes all four
// of them false, which a test by sign would not do.
bool t_lt(RenderState&, const Value& v, CallArgs& a) { int c = compare(v, one_arg(a, "other")); return c == -1; }
bool t_le(RenderState&, const Value& v, CallArgs& a) { int c = compare(v, one_arg(a, "other")); return c == -1 || c == 0; }
bool t_gt(RenderState&, const Value& v, CallArgs& a) { int c = compare(v, one_arg(a, "other")); return c == 1; }
bool t_ge(RenderState&, const Value& v, CallArgs& a) { int c = compare(v, one_arg(a, "other")); return c == 1 || c == 0; }
// The roles are swapped: the argument is the container and the subject is what is looked for.
bool t_in(RenderState&, const Value& v, CallArgs& a) { return contains(one_arg(a, "seq"), v); }
bool t_lower(RenderState&, const Value& v, CallArgs&) { return py_is_lower(to_str(v)); }
bool t_upper(RenderState&, const Value& v, CallArgs&) { return py_is_upper(to_str(v)); }
// Tests identity, not equality. Kinds must match; none equals none, booleans go by value and Json
// values by their `j`. Everything else must share the same holder, so a value without one is not
// even the same as itself.
bool t_sameas(RenderState&, const Value& v, CallArgs& a) {
    const Value& o = one_arg(a, "other");
    if (v.kind != o.kind) return false;
    if (v.kind == Kind::None) return true;
    if (v.kind == Kind::Bool) return v.b == o.b;
    if (v.kind == Kind::Json) return v.j == o.j;
    return v.hold && v.hold == o.hold;
}
bool t_filter(RenderState&, const Value& v, CallArgs&) {
    check_defined(v);
    // A value that is no string answers false instead of failing.
    return v.kind == Kind::Str && find_filter(v.s) != nullptr;
}
bool t_test(RenderState&, const Value& v, CallArgs&) {
    check_defined(v);
    return v.kind == Kind::Str && find_test(v.s) != nullptr;
}

struct TestEntry {
    std::string_view name;
    TestFn fn;
};

// Operator symbols stand beside the words so that a filter can take them as a test name, as in
// selectattr("age", ">", 3).
constexpr TestEntry kTests[] = {
    {"!=", t_ne}, {"<", t_lt}, {"<=", t_le}, {"==", t_eq}, {">", t_gt}, {">=", t_ge},
    {"boolean", t_boolean}, {"callable", t_callable}, {"defined", t_defined}, {"divisibleby", t_divisibleby},
    {"eq", t_eq}, {"equalto", t_eq}, {"escaped", t_escaped}, {"even", t_even}, {"false", t_false},
    {"filter", t_filter}, {"float", t_float}, {"ge", t_ge}, {"greaterthan", t_gt}, {"gt", t_gt}, {"in", t_in},
    {"integer", t_integer}, {"iterable", t_iterable}, {"le", t_le}, {"lessthan", t_lt}, {"lower", t_lower},
    {"lt", t_lt}, {"mapping", t_mapping}, {"ne", t_ne}, {"none", t_none}, {"number", t_number}, {"odd", t_odd},
    {"sameas", t_sameas}, {"sequence", t_sequence}, {"string", t_string}, {"test", t_test}, {"true", t_true},
    {"undefined", t_undefined}, {"upper", t_upper},
};

}  // namespace

FilterFn find_filter(std::string_view name) {
    for (const auto& f : kFilters)
        if (f.name == name) return f.fn;
    return nullptr;
}

TestFn find_test(std::string_view name) {
    for (const auto& t : kTests)
        if (t.name == name) return t.fn;
    return nullptr;
}

// Run-time lookup for names that come from values, as in map("upper"). An unknown name fails only
// when an item reaches this call, so mapping over an empty list does not reveal it.
Value apply_filter(RenderState& st, std::string_view name, const Value& subject, CallArgs& args) {
    FilterFn f = find_filter(name);
    if (!f) fail(FaultKind::Value, fmt::format("no filter named '{}'", name));
    return f(st, subject, args);
}

// The counterpart for tests, used by select_impl for each item once a test name was given.
bool apply_test(RenderState& st, std::string_view name, const Value& subject, CallArgs& args) {
    TestFn t = find_test(name);
    if (!t) fail(FaultKind::Value, fmt::format("no test named '{}'", name));
    return t(st, subject, args);
}

}  // namespace corvane::tmpl
