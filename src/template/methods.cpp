// The methods of str, dict and list that templates call (`name.upper()`, `d.items()`), attribute
// paths, and Python's printf-style string formatting.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "template/args.hpp"
#include "template/pystr.hpp"
#include "template/render.hpp"

namespace corvane::tmpl {

// Carries out the method calls templates make on values, and two kinds of string formatting.
// call_method picks by the receiver's kind, puts its answer in r and returns false when it knows
// no such method. Strings go on to str_method, which reads arguments through Params and leaves
// longer work to split_impl, affix_match, pad and str_format. attribute_path walks a dotted name
// and also resolves the fields of str_format. percent_format stands apart and renders printf-style
// text. Strings are handled as UTF-8 bytes, while the lengths, widths and positions a template
// sees count code points.
bool name_is_numeric(char32_t c);

namespace {

// --- methods of str, dict, list --------------------------------------------------------------

Value str_result(const Value& from, std::string_view part) {
    // The result is a view and not a copy: it shares the hold of the string it was cut from, so
    // part must lie inside the text that hold keeps alive.
    Value r = Value::str_view(part);
    r.hold = from.hold;
    return r;
}

bool category_all(std::string_view s, bool (*pred)(char32_t)) {
    // An empty string fails the test, as in Python, where ''.isdigit() is False.
    if (s.empty()) return false;
    std::size_t p = 0;
    while (p < s.size())
        if (!pred(next_cp(s, p))) return false;
    return true;
}

Value split_impl(const Value& self, const Value* sepv, const Value* maxv, bool from_right) {
    // -1 stands for no limit, both when the argument is missing and when it is None.
    __int128 maxsplit = maxv && maxv->kind != Kind::None ? int_of(*maxv, "maxsplit") : -1;
    ValueList out;
    if (!sepv || sepv->kind == Kind::None) {
        // Only a limit makes the direction matter on white space. Without one, rsplit gives the
        // same parts as split and takes the common path below.
        if (from_right && maxsplit >= 0) {
            // rsplit on white space with a limit: split from the right end.
            std::string_view s = py_strip(self.s, StripMode::Right);
            std::vector<std::string_view> parts;
            while (!s.empty()) {
                // The limit is reached, so what remains becomes one part with its inner and
                // leading white space kept: ' a b  c '.rsplit(None, 1) collects 'c', then ' a b',
                // and returns [' a b', 'c'].
                if (maxsplit >= 0 && static_cast<__int128>(parts.size()) == maxsplit) {
                    parts.push_back(s);
                    break;
                }
                std::size_t end = s.size(), start = end;
                while (start > 0) {
                    // Steps back to the first byte of the previous character by passing over UTF-8
                    // continuation bytes, because next_cp has to start on a character boundary.
                    std::size_t q = start - 1;
                    while (q > 0 && (static_cast<unsigned char>(s[q]) & 0xC0) == 0x80) --q;
                    std::size_t r = q;
                    if (is_py_space(next_cp(s, r))) break;
                    start = q;
                }
                parts.push_back(s.substr(start, end - start));
                s = py_strip(s.substr(0, start), StripMode::Right);
            }
            // Parts were collected from right to left, so they are turned round here.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.push_back(str_result(self, *it));
            return Value::list(std::move(out));
        }
        // Any limit past the length of the text is no limit.
        auto limit = static_cast<long long>(std::min<__int128>(maxsplit, INT64_MAX));
        for (auto part : py_split_ws(self.s, limit)) out.push_back(str_result(self, part));
        return Value::list(std::move(out));
    }
    std::string_view sep = str_arg(*sepv, "separator");
    // An empty separator would match at the same place again and again without moving on.
    if (sep.empty()) fail(FaultKind::Value, "empty separator");
    std::string_view s = self.s;
    if (!from_right) {
        std::size_t pos = 0;
        // Each entry in out stands for one split made, so its size is compared with the limit.
        // 'a,b,c' with limit 1 stores 'a', stops, and adds 'b,c' as the last part.
        while (maxsplit < 0 || static_cast<__int128>(out.size()) < maxsplit) {
            auto hit = s.find(sep, pos);
            if (hit == std::string_view::npos) break;
            out.push_back(str_result(self, s.substr(pos, hit - pos)));
            pos = hit + sep.size();
        }
        // The tail is added even when empty, so 'a,' gives 'a' and ''.
        out.push_back(str_result(self, s.substr(pos)));
        return Value::list(std::move(out));
    }
    std::vector<std::string_view> parts;
    std::size_t end = s.size();
    while (maxsplit < 0 || static_cast<__int128>(parts.size()) < maxsplit) {
        // Keeps the subtraction on the next line from wrapping below zero.
        if (end < sep.size()) break;
        // The search starts at the last place where a whole separator fits before end, so matches
        // never overlap: 'aaa' split from the right on 'aa' gives 'a' and ''.
        auto hit = s.rfind(sep, end - sep.size());
        if (hit == std::string_view::npos) break;
        parts.push_back(s.substr(hit + sep.size(), end - hit - sep.size()));
        end = hit;
    }
    parts.push_back(s.substr(0, end));
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.push_back(str_result(self, *it));
    return Value::list(std::move(out));
}

bool affix_match(const Value& self, const Value& arg, bool prefix) {
    auto one = [&](std::string_view a) { return prefix ? self.s.starts_with(a) : self.s.ends_with(a); };
    check_defined(arg);
    if (arg.kind == Kind::Str) return one(arg.s);
    if (arg.kind == Kind::Tuple) {
        // One matching item is enough, and an empty tuple matches nothing. Items after the first
        // match are not looked at, so their types go unchecked.
        for (const Value& x : arg.items())
            if (one(str_arg(x, "prefix"))) return true;
        return false;
    }
    fail(FaultKind::Type, fmt::format("{} first arg must be str or a tuple of str, not {}", prefix ? "startswith" : "endswith", type_name(arg)));
}

Value pad(const Value& self, CallArgs& a, char mode) {
    Params p(a, mode == 'c' ? "center" : mode == 'l' ? "ljust" : "rjust", {"width", "fillchar"});
    __int128 width = int_of(p.get_or(0, kNone), "width");
    static const Value space = Value::str_view(" ");
    std::string_view fill = str_arg(p.get_or(1, space), "fillchar");
    // Counted in code points, so a fill character may be several bytes long; sizes below are
    // multiplied by fill.size() for that reason.
    if (cp_count(fill) != 1) fail(FaultKind::Type, "The fill character must be exactly one character long");
    auto len = static_cast<__int128>(cp_count(self.s));
    // Covers zero and negative widths too, and leaves marg positive for the rest of the method.
    if (width <= len) return self;
    // With an odd margin, center puts the extra character on the left when the width is odd: 'ab'
    // in width 5 has margin 3 and gets 2 left, 1 right. 'abc' in width 6 also has margin 3 but
    // gets 1 left, 2 right.
    __int128 marg = width - len, left = mode == 'l' ? 0 : mode == 'r' ? marg : marg / 2 + (marg & width & 1);
    // The size check has to come before reserve, so that a huge width fails without asking for the
    // memory.
    build_size(marg, mode == 'c' ? "center() width" : mode == 'l' ? "ljust() width" : "rjust() width", fill.size());
    auto put = [&](std::string& out, __int128 count) {
        if (fill.size() == 1) out.append(static_cast<std::size_t>(count), fill[0]);
        else for (__int128 i = 0; i < count; ++i) out += fill;
    };
    std::string out;
    out.reserve(static_cast<std::size_t>(marg) * fill.size() + self.s.size());
    put(out, left);
    out += self.s;
    put(out, marg - left);
    return Value::str(std::move(out));
}

// str.format with automatic, numbered and named fields; format specs are not supported.
Value str_format(const Value& self, CallArgs& a, RenderState& st) {
    std::string out;
    std::string_view s = self.s;
    // Moves on with empty fields alone; numbered fields neither use nor change it.
    std::size_t auto_index = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}') {
                out.push_back('}');
                ++i;
                continue;
            }
            fail(FaultKind::Value, "Single '}' encountered in format string");
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        auto close = s.find('}', i);
        if (close == std::string_view::npos) fail(FaultKind::Value, "Single '{' encountered in format string");
        std::string_view field = s.substr(i + 1, close - i - 1);
        // A '{' inside the field is refused as well, so nested fields are not taken for part of a
        // name.
        if (field.find_first_of(":!{") != std::string_view::npos) fail(FaultKind::Value, "format specs and conversions in str.format are not supported");
        // The head picks the argument and the rest is a path into it: '{0.name}' has the head '0'
        // and the rest '.name'. With no dot or bracket the head is the whole field.
        std::string_view head = field.substr(0, field.find_first_of(".["));
        std::string_view rest = field.substr(head.size());
        Value v;
        if (head.empty()) {
            if (auto_index >= a.pos.size()) fail(FaultKind::Value, fmt::format("Replacement index {} out of range for positional args tuple", auto_index));
            v = a.pos[auto_index++];
        } else if (std::all_of(head.begin(), head.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            std::size_t idx = 0;
            auto parsed = std::from_chars(head.data(), head.data() + head.size(), idx);
            // A number too long for size_t is reported by from_chars and gets the same error as an
            // index past the end.
            if (parsed.ec != std::errc() || idx >= a.pos.size()) {
                fail(FaultKind::Value, fmt::format("Replacement index {} out of range for positional args tuple", head));
            }
            v = a.pos[idx];
        } else {
            const Value* kv = a.kwarg(head);
            if (!kv) fail(FaultKind::Value, fmt::format("KeyError: '{}'", head));
            v = *kv;
        }
        if (!rest.empty()) {
            if (rest[0] != '.') fail(FaultKind::Value, "indexing in str.format fields is not supported");
            // The leading dot is dropped, since attribute_path expects a path that starts with a
            // name.
            v = attribute_path(st, v, rest.substr(1));
        }
        write_str(out, v);
        // Lands on the closing brace, and the loop's own step moves past it.
        i = close;
    }
    return Value::str(std::move(out));
}

// Returns true once r is set and false for an unknown name; bad arguments and failed lookups leave
// by an exception.
bool str_method(RenderState& st, const Value& self, std::string_view name, CallArgs& a, Value& r) {
    std::string_view s = self.s;
    if (name == "upper") { Params p(a, name, {}); r = Value::str(py_upper(s)); return true; }
    if (name == "lower" || name == "casefold") { Params p(a, name, {}); r = Value::str(py_lower(s)); return true; }
    if (name == "title") { Params p(a, name, {}); r = Value::str(py_str_title(s)); return true; }
    if (name == "capitalize") { Params p(a, name, {}); r = Value::str(py_capitalize(s)); return true; }
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        Params p(a, name, {"chars"});
        StripMode m = name == "strip" ? StripMode::Both : name == "lstrip" ? StripMode::Left : StripMode::Right;
        const Value* chars = p.get(0);
        if (chars && chars->kind != Kind::None) {
            std::string_view cs = str_arg(*chars, "chars");
            r = str_result(self, py_strip(s, m, &cs));
        } else {
            r = str_result(self, py_strip(s, m));
        }
        return true;
    }
    if (name == "split" || name == "rsplit") {
        Params p(a, name, {"sep", "maxsplit"});
        r = split_impl(self, p.get(0), p.get(1), name == "rsplit");
        return true;
    }
    if (name == "splitlines") {
        Params p(a, name, {});
        ValueList out;
        for (auto line : py_splitlines(s)) out.push_back(str_result(self, line));
        r = Value::list(std::move(out));
        return true;
    }
    if (name == "startswith" || name == "endswith") {
        Params p(a, name, {"prefix"});
        r = Value::boolean(affix_match(self, p.get_or(0, kNone), name == "startswith"));
        return true;
    }
    if (name == "replace") {
        Params p(a, name, {"old", "new", "count"});
        // The work is left to the replace filter, which gets the same CallArgs; Params is built
        // first with the parameter names of the method.
        r = apply_filter(st, "replace", self, a);
        return true;
    }
    if (name == "join") {
        Params p(a, name, {"iterable"});
        std::string out;
        bool first = true;
        for (const Value& x : iterate(p.get_or(0, kNone))) {
            if (!first) out += s;
            first = false;
            // Items go through str_arg and are not converted to text as write_str would do.
            out += str_arg(x, "sequence item");
        }
        r = Value::str(std::move(out));
        return true;
    }
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count") {
        Params p(a, name, {"sub"});
        std::string_view sub = str_arg(p.get_or(0, kNone), "substring");
        if (name == "count") {
            std::size_t n = 0;
            if (sub.empty()) {
                // The empty string is found before each character and once at the end, so
                // 'abc'.count('') is 4. The loop below could not handle it, as it would not
                // advance.
                n = cp_count(s) + 1;
            } else {
                // Skips past each match, so overlapping ones are not counted: 'aaa'.count('aa') is
                // 1.
                for (std::size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
            }
            r = Value::integer(static_cast<__int128>(n));
            return true;
        }
        // Of the names that get this far, rfind and rindex are the ones starting with 'r'.
        std::size_t hit = name[0] == 'r' ? s.rfind(sub) : s.find(sub);
        if (hit == std::string_view::npos) {
            if (name.ends_with("index")) fail(FaultKind::Value, "substring not found");
            r = Value::integer(-1);
        } else {
            // The byte offset is turned into a count of characters: in 'éa' the letter a is at
            // byte 2 but the result is 1.
            r = Value::integer(static_cast<__int128>(cp_count(s.substr(0, hit))));
        }
        return true;
    }
    if (name == "isdigit" || name == "isdecimal" || name == "isnumeric") {
        Params p(a, name, {});
        r = Value::boolean(category_all(s, [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0 || (name_is_numeric(c)); }));
        return true;
    }
    if (name == "isalpha") {
        Params p(a, name, {});
        r = Value::boolean(category_all(s, [](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }));
        return true;
    }
    if (name == "isalnum") {
        Params p(a, name, {});
        // The underscore is excluded by hand, so 'a_b' is not alphanumeric.
        r = Value::boolean(category_all(s, [](char32_t c) { return c != '_' && is_word_char(c); }));
        return true;
    }
    if (name == "isspace") { Params p(a, name, {}); r = Value::boolean(category_all(s, is_py_space)); return true; }
    if (name == "islower") { Params p(a, name, {}); r = Value::boolean(py_is_lower(s)); return true; }
    if (name == "isupper") { Params p(a, name, {}); r = Value::boolean(py_is_upper(s)); return true; }
    if (name == "center") { r = pad(self, a, 'c'); return true; }
    if (name == "ljust") { r = pad(self, a, 'l'); return true; }
    if (name == "rjust") { r = pad(self, a, 'r'); return true; }
    if (name == "zfill") {
        Params p(a, name, {"width"});
        __int128 width = int_of(p.get_or(0, kNone), "width");
        auto len = static_cast<__int128>(cp_count(s));
        if (width <= len) { r = self; return true; }
        std::string out;
        std::string_view body = s;
        // A sign stays in front of the zeros while still counting towards the width: '-5'.zfill(4)
        // writes '-', then 4 - 2 = 2 zeros, then '5', giving '-005'.
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            out.push_back(body[0]);
            body.remove_prefix(1);
        }
        out.append(build_size(width - len, "zfill() width"), '0');
        out += body;
        r = Value::str(std::move(out));
        return true;
    }
    if (name == "removeprefix" || name == "removesuffix") {
        Params p(a, name, {"affix"});
        std::string_view x = str_arg(p.get_or(0, kNone), "affix");
        // Without a match the text comes back unchanged, and an empty affix removes nothing.
        if (name == "removeprefix") r = str_result(self, s.starts_with(x) ? s.substr(x.size()) : s);
        else r = str_result(self, s.ends_with(x) ? s.substr(0, s.size() - x.size()) : s);
        return true;
    }
    if (name == "partition" || name == "rpartition") {
        Params p(a, name, {"sep"});
        std::string_view sep = str_arg(p.get_or(0, kNone), "separator");
        if (sep.empty()) fail(FaultKind::Value, "empty separator");
        std::size_t hit = name == "partition" ? s.find(sep) : s.rfind(sep);
        if (hit == std::string_view::npos) {
            Value e = Value::str_view("");
            // The whole text stays on the side the search began from: first for partition, last
            // for rpartition.
            r = name == "partition" ? Value::list({self, e, e}, Kind::Tuple) : Value::list({e, e, self}, Kind::Tuple);
        } else {
            // 'a=b=c' gives ('a', '=', 'b=c') with partition and ('a=b', '=', 'c') with
            // rpartition.
            r = Value::list({str_result(self, s.substr(0, hit)), str_result(self, s.substr(hit, sep.size())),
                             str_result(self, s.substr(hit + sep.size()))}, Kind::Tuple);
        }
        return true;
    }
    // Takes whatever positional and named arguments the call has, so no Params is built here.
    if (name == "format") { r = str_format(self, a, st); return true; }
    return false;
}

}  // namespace

// r is meaningful only after a true result. False says that the value has no such method and
// leaves the response to the caller.
bool call_method(RenderState& st, const Value& self, std::string_view name, CallArgs& a, Value& r) {
    if (self.kind == Kind::Str) return str_method(st, self, name, a, r);
    if (self.is_mapping()) {
        if (name == "get") {
            Params p(a, name, {"key", "default"});
            const Value& key = p.get_or(0, kNone);
            Value v = key.kind == Kind::Str ? mapping_get(self, key.s) : get_item(self, key);
            // A missing key gives the default, or None without one, and not an undefined value.
            r = v.kind == Kind::Undefined ? p.get_or(1, kNone) : v;
            return true;
        }
        if (name == "items" || name == "keys" || name == "values") {
            Params p(a, name, {});
            ValueList out;
            for (auto& [k, v] : mapping_items(self)) {
                if (name == "items") out.push_back(Value::list({k, v}, Kind::Tuple));
                else out.push_back(name == "keys" ? k : v);
            }
            r = Value::list(std::move(out));
            return true;
        }
        if (name == "copy") {
            Params p(a, name, {});
            auto d = std::make_shared<DictData>();
            // Entries go into a new DictData, so adding or replacing keys in the copy does not
            // touch the original.
            for (auto& [k, v] : mapping_items(self)) d->set(k, v);
            r = Value::dict(d);
            return true;
        }
        return false;
    }
    if (self.is_seq()) {
        if (name == "count" || name == "index") {
            Params p(a, name, {"value"});
            const Value& x = p.get_or(0, kNone);
            ValueList items = iterate(self);
            std::size_t n = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
                // index stops at the first equal item while count goes through the whole sequence:
                // for [1, 2, 1] and the value 1 they give 0 and 2.
                if (equals(items[i], x)) {
                    if (name == "index") {
                        r = Value::integer(static_cast<__int128>(i));
                        return true;
                    }
                    ++n;
                }
            }
            if (name == "index") fail(FaultKind::Value, "value is not in list");
            r = Value::integer(static_cast<__int128>(n));
            return true;
        }
        // A tuple has no copy method, so this falls through to the false at the end.
        if (name == "copy" && self.kind != Kind::Tuple) {
            Params p(a, name, {});
            r = Value::list(iterate(self));
            return true;
        }
    }
    return false;
}

// Defined outside the unnamed namespace, and declared at the top because str_method uses it
// earlier. The numeric type covers more than decimal digits, such as superscripts and fractions.
bool name_is_numeric(char32_t c) {
    int32_t t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT || t == U_NT_NUMERIC;
}

Value attribute_path(RenderState& st, const Value& v, std::string_view path) {
    Value cur = v;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = path.find('.', pos);
        std::string_view part = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // all_of is true for an empty range, so without the first test an empty part, as in
        // 'a..b', would be read as index 0.
        if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Capping after each digit also keeps the product within __int128, as it never gets
            // much above 10^31.
            __int128 idx = 0;
            // Saturates: any index past 10^30 is out of range anyway.
            for (char c : part) idx = std::min<__int128>(idx * 10 + (c - '0'), static_cast<__int128>(1e30));
            cur = get_item(cur, Value::integer(idx));
        } else {
            check_defined(cur);
            // Jinja's environment getitem: item first, then attribute.
            Value r = cur.is_mapping() ? mapping_get(cur, part) : Value::undefined("");
            // A key of the mapping hides an attribute of the same name; get_attr is asked only
            // when no item was found.
            if (r.kind == Kind::Undefined) r = get_attr(cur, part, st);
            cur = std::move(r);
        }
        if (dot == std::string_view::npos) return cur;
        pos = dot + 1;
    }
}

// --- printf-style formatting -----------------------------------------------------------------

namespace {

// A width or precision written in a format string: any number of digits, none meaning 0.
std::size_t format_number(std::string_view digits, std::string_view what) {
    __int128 v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        // Stopping early also keeps v from overflowing on a very long run of digits. The value is
        // already too large by then, so build_size still refuses it.
        if (v > static_cast<__int128>(kMaxBuild)) break;  // fails below, however many digits follow
    }
    return build_size(v, what);
}

}  // namespace

std::string percent_format(std::string_view f, const Value& args) {
    std::string out;
    ValueList positional;
    bool mapping = args.is_mapping();
    // A tuple supplies one argument per item and any other value that is not a mapping supplies
    // itself, so '%s' % [1, 2] prints the whole list.
    if (args.kind == Kind::Tuple) positional = args.items();
    else if (!mapping) positional.push_back(args);
    std::size_t next = 0;
    bool used_mapping = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        ++i;
        if (i >= f.size()) fail(FaultKind::Value, "incomplete format");
        Value arg;
        bool have_arg = false;
        if (f[i] == '(') {
            if (!mapping) fail(FaultKind::Type, "format requires a mapping");
            auto close = f.find(')', i);
            if (close == std::string_view::npos) fail(FaultKind::Value, "incomplete format key");
            arg = mapping_get(args, f.substr(i + 1, close - i - 1));
            if (arg.kind == Kind::Undefined) fail(FaultKind::Value, fmt::format("KeyError: '{}'", f.substr(i + 1, close - i - 1)));
            have_arg = true;
            used_mapping = true;
            i = close + 1;
        }
        // Flags may come in any order and may repeat; later code only asks whether a flag is
        // present.
        std::string flags;
        while (i < f.size() && std::strchr("-+ #0", f[i]) && f[i] != '\0') flags.push_back(f[i++]);
        std::string width, prec;
        bool has_prec = false;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) width.push_back(f[i++]);
        if (i < f.size() && f[i] == '.') {
            has_prec = true;
            ++i;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) prec.push_back(f[i++]);
        }
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
        if (i >= f.size()) fail(FaultKind::Value, "incomplete format");
        char conv = f[i];
        // Tested before an argument is fetched, so '%%' uses none up.
        if (conv == '%') {
            out.push_back('%');
            continue;
        }
        if (!have_arg) {
            if (mapping) fail(FaultKind::Type, "format requires a mapping");
            if (next >= positional.size()) fail(FaultKind::Type, "not enough arguments for format string");
            arg = positional[next++];
        }
        check_defined(arg);
        std::string body;
        bool left = flags.find('-') != std::string::npos;
        // '-' overrides '0', because zeros added on the right would change the number.
        bool zero = flags.find('0') != std::string::npos && !left;
        // Both numbers are checked against the build limit before the switch, ahead of any padding
        // and of the snprintf calls that would act on them.
        std::size_t w = format_number(width, "format width");
        std::size_t p = format_number(prec, "format precision");
        switch (conv) {
            case 's': case 'r': case 'a': {
                std::string t;
                if (conv == 's') write_str(t, arg);
                else write_repr(t, arg);
                // Precision cuts text by characters and not bytes: '%.2s' of 'héllo' gives 'hé',
                // which is three bytes.
                if (has_prec) t = t.substr(0, cp_offset(t, p));
                body = std::move(t);
                // Text is padded with spaces even when the '0' flag is given.
                zero = false;
                break;
            }
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
                __int128 n;
                if (arg.kind == Kind::Int || arg.kind == Kind::Bool) n = arg.as_int();
                else if (arg.kind == Kind::Float && (conv == 'd' || conv == 'i' || conv == 'u')) {
                    n = float_to_int(arg.f);
                } else {
                    fail(FaultKind::Type, fmt::format("%{} format: a real number is required, not {}", conv, type_name(arg)));
                }
                bool neg = n < 0;
                // Negated as an unsigned number, since the smallest __int128 has no positive
                // counterpart and negating it directly would overflow.
                unsigned __int128 u = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
                unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
                std::string digits;
                const char* dig = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                // Runs at least once, so the value 0 yields the digit '0' and not an empty string.
                do {
                    digits.insert(digits.begin(), dig[static_cast<unsigned>(u % base)]);
                    u /= base;
                } while (u);
                // Precision is a minimum number of digits, without the sign: '%.3d' of 5 gives
                // '005'.
                if (has_prec && digits.size() < p) digits.insert(0, p - digits.size(), '0');
                std::string sign = neg ? "-" : flags.find('+') != std::string::npos ? "+" : flags.find(' ') != std::string::npos ? " " : "";
                if (flags.find('#') != std::string::npos && base != 10) sign += base == 16 ? (conv == 'X' ? "0X" : "0x") : "0o";
                // Zeros go between the sign or base prefix and the digits: '%05d' of -42 has 1 + 2
                // characters, gets 2 zeros and becomes '-0042'. The body then already fills the
                // width.
                if (zero && sign.size() + digits.size() < w) digits.insert(0, w - sign.size() - digits.size(), '0');
                body = sign + digits;
                break;
            }
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
                if (!arg.is_number()) fail(FaultKind::Type, fmt::format("must be real number, not {}", type_name(arg)));
                double d = arg.as_double();
                // Rebuilds the specification for snprintf without the key and length letters. A
                // bare dot becomes precision 0, so '%.f' is passed on as '%.0f'.
                std::string spec = "%" + flags + width + (has_prec ? "." + std::to_string(p) : "") + conv;
                // The first call only measures. For '%.2f' of 3.14159 it returns 4, the buffer
                // gets 5 bytes for the terminating zero, and pop_back removes that byte again.
                int len = std::snprintf(nullptr, 0, spec.c_str(), d);
                if (len < 0) fail(FaultKind::Value, "float formatting failed");
                std::string text(static_cast<std::size_t>(len) + 1, '\0');
                std::snprintf(text.data(), text.size(), spec.c_str(), d);
                text.pop_back();
                out += text;
                // snprintf has applied the flags and the width, so the shared padding below is
                // skipped.
                continue;
            }
            case 'c': {
                // Accepts a string of one character or an integer code point: '%c' of 65 gives
                // 'A'. A boolean is neither and ends in the type error.
                if (arg.kind == Kind::Str && cp_count(arg.s) == 1) body = std::string(arg.s);
                else if (arg.kind == Kind::Int && arg.i >= 0xD800 && arg.i <= 0xDFFF) {
                    // A lone surrogate has no UTF-8 form: the text would be invalid from here on.
                    fail(FaultKind::Value, fmt::format("%c arg {} is a surrogate code point, not a character", static_cast<int>(arg.i)));
                } else if (arg.kind == Kind::Int && arg.i >= 0 && arg.i <= 0x10FFFF) {
                    append_cp(body, static_cast<char32_t>(arg.i));
                } else {
                    fail(FaultKind::Type, "%c requires int or char");
                }
                zero = false;
                break;
            }
            default: fail(FaultKind::Value, fmt::format("unsupported format character '{}'", conv));
        }
        // Width is measured in characters, so accented text lines up with plain text.
        std::size_t len = cp_count(body);
        if (len < w) {
            if (left) body.append(w - len, ' ');
            else body.insert(0, w - len, zero ? '0' : ' ');
        }
        out += body;
    }
    // Left-over arguments are an error, so 'abc' % 5 fails. A list passed on its own is exempt,
    // and 'abc' % [1] returns 'abc'; so are mappings, whose unused keys are ignored.
    if (!mapping && next < positional.size() && !(args.kind != Kind::Tuple && args.is_seq())) {
        fail(FaultKind::Type, "not all arguments converted during string formatting");
    }
    (void)used_mapping;
    return out;
}

}  // namespace corvane::tmpl
