// Argument binding shared by the filters, tests and methods of the renderer.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "template/limits.hpp"
#include "template/value.hpp"

namespace corvane::tmpl {

// Binds the arguments of one call to a fixed list of parameter names. The constructor does the
// checking and fails the call on a misfit; the getters then look values up by parameter index. It
// keeps a reference to the CallArgs and get returns pointers into it, so that object must outlive
// both.
class Params {
public:
    Params(CallArgs& a, std::string_view fn, std::initializer_list<std::string_view> names, bool varargs = false)
        : a_(a), count_(std::min(names.size(), kMax)) {
        std::copy_n(names.begin(), count_, names_.begin());
        // With varargs, surplus positional values are let through, and get still reaches them by
        // index.
        if (!varargs && a.pos.size() > count_) {
            fail(FaultKind::Type, fmt::format("{}() takes at most {} argument(s) ({} given)", fn, count_, a.pos.size()));
        }
        for (const auto& [k, v] : a.kw) {
            auto it = std::find(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(count_), k);
            if (it == names_.begin() + static_cast<std::ptrdiff_t>(count_)) {
                fail(FaultKind::Type, fmt::format("{}() got an unexpected keyword argument '{}'", fn, k));
            }
            // One positional value fills index 0, so passing parameter 0 by keyword as well is a
            // conflict, as in Python.
            if (static_cast<std::size_t>(it - names_.begin()) < a.pos.size()) {
                fail(FaultKind::Type, fmt::format("{}() got multiple values for argument '{}'", fn, k));
            }
        }
    }
    // Null means not given; an explicit none comes back as a Value of kind None, which callers
    // test for themselves.
    const Value* get(std::size_t i) const {
        if (i < a_.pos.size()) return &a_.pos[i];
        return i < count_ ? a_.kwarg(names_[i]) : nullptr;
    }
    // The result may refer to dflt itself, so dflt must live as long as the result is used.
    const Value& get_or(std::size_t i, const Value& dflt) const {
        const Value* v = get(i);
        return v ? *v : dflt;
    }
    bool flag(std::size_t i, bool dflt) const {
        const Value* v = get(i);
        return v ? truthy(*v) : dflt;
    }

private:
    // A longer name list is cut to this length, so a callable with more parameters needs a larger
    // bound.
    static constexpr std::size_t kMax = 6;
    CallArgs& a_;
    std::size_t count_;
    std::array<std::string_view, kMax> names_{};
};

inline const Value kNone = Value::none();

inline std::string_view str_arg(const Value& v, std::string_view what) {
    check_defined(v);
    if (v.kind != Kind::Str) fail(FaultKind::Type, fmt::format("{} must be str, not {}", what, type_name(v)));
    return v.s;
}

// Booleans count as integers, as in Python, but a float such as 2.0 fails.
inline __int128 int_of(const Value& v, std::string_view what) {
    check_defined(v);
    if (v.kind == Kind::Int || v.kind == Kind::Bool) return v.as_int();
    fail(FaultKind::Type, fmt::format("'{}' object cannot be interpreted as an integer ({})", type_name(v), what));
}

[[noreturn]] inline void fail_build_limit(std::string_view what) {
    fail(FaultKind::Limit, fmt::format("{} is over the limit of {} bytes", what, kMaxBuild));
}

// A width, precision, count or indent from the template as the size of what it builds, `unit`
// bytes (or items) each: below 0 counts as 0; over kMaxBuild fails before anything is built.
inline std::size_t build_size(__int128 n, std::string_view what, std::size_t unit = 1) {
    if (n <= 0) return 0;
    // Dividing the limit instead of multiplying n keeps the test itself from overflowing; a unit
    // of 0 counts as 1.
    if (n > static_cast<__int128>(kMaxBuild / std::max<std::size_t>(unit, 1))) fail_build_limit(what);
    return static_cast<std::size_t>(n);
}

}  // namespace corvane::tmpl
