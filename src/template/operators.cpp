// Python's arithmetic, repetition and slicing over template values.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "template/limits.hpp"
#include "template/pystr.hpp"
#include "template/render.hpp"

namespace corvane::tmpl {
namespace {

// Evaluates the arithmetic operators and slicing on template values with Python's results.
// binary_op rejects undefined operands, then works on integers in checked 128-bit arithmetic, on
// doubles when either number is a float, and otherwise on the string and sequence forms of +, *
// and %; a pair that fits none of these ends in bad_operands. slice stands apart from it and turns
// its optional bounds into a clamped index range, counting strings in code points. Errors are
// raised through fail with a fault kind, and no state is kept between calls.
[[noreturn]] void bad_operands(std::string_view op, const Value& a, const Value& b) {
    fail(FaultKind::Type, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
}

// Goes through the compiler builtin because signed overflow in a plain x + y would be undefined
// behaviour.
__int128 add_checked(__int128 x, __int128 y) {
    __int128 r;
    if (__builtin_add_overflow(x, y, &r)) fail(FaultKind::Value, "integer overflow");
    return r;
}
__int128 sub_checked(__int128 x, __int128 y) {
    __int128 r;
    if (__builtin_sub_overflow(x, y, &r)) fail(FaultKind::Value, "integer overflow");
    return r;
}
// Serves the * operator and the steps of an integer power, so a power that outgrows 128 bits ends
// in a fault and not in a wrapped number.
__int128 mul_checked(__int128 x, __int128 y) {
    __int128 r;
    if (__builtin_mul_overflow(x, y, &r)) fail(FaultKind::Value, "integer overflow");
    return r;
}

// `seq * n`. An empty operand gives the empty result whatever n is; otherwise the result must
// stay within kMaxBuild bytes or kMaxRange items (compared by division: the product may not fit
// in 128 bits).
Value repeat(const Value& seq, __int128 n) {
    if (seq.kind == Kind::Str) {
        // The empty test has to come first, because the limit check below divides by the size.
        if (n <= 0 || seq.s.empty()) return Value::str_view("");
        // Rounding down keeps the bound exact: with a limit of 10 bytes and a 3-byte string the
        // quotient is 3, so n = 3 (9 bytes) passes and n = 4 (12 bytes) fails.
        if (n > static_cast<__int128>(kMaxBuild / seq.s.size())) fail(FaultKind::Limit, "repeated string is too large");
        std::string out;
        out.reserve(seq.s.size() * static_cast<std::size_t>(n));
        for (__int128 i = 0; i < n; ++i) out += seq.s;
        return Value::str(std::move(out));
    }
    ValueList items = iterate(seq);
    // A tuple stays a tuple; other iterated operands come back as a list.
    Kind kind = seq.kind == Kind::Tuple ? Kind::Tuple : Kind::List;
    if (n <= 0 || items.empty()) return Value::list({}, kind);
    if (n > static_cast<__int128>(kMaxRange / items.size())) fail(FaultKind::Limit, "repeated list is too large");
    ValueList out;
    for (__int128 i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
    return Value::list(std::move(out), kind);
}

// std::fmod gives a remainder with the sign of a, while Python wants the sign of b. For -7.0 and
// 3.0 fmod yields -1.0, the signs differ, and adding b gives 2.0. b must not be zero; binary_op
// checks that first.
double py_fmod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        // A zero remainder also takes the divisor's sign, so -6.0 % 3.0 is 0.0 and not -0.0.
        mod = std::copysign(0.0, b);
    }
    return mod;
}

double py_floordiv(double a, double b) {
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    // The quotient so far is truncated toward zero. For -7.0 // 2.0 mod is -1.0 and div is -3.0;
    // the signs differ, so it drops to -4.0.
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        // div should be whole, but rounding may leave it just below: 2.9999 would floor to 2, and
        // the gap above 0.5 brings it back to 3.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        // Keeps the sign of a zero quotient, so 0.0 // -3.0 gives -0.0.
        floordiv = std::copysign(0.0, a / b);
    }
    return floordiv;
}

}  // namespace

Value binary_op(BinOp op, const Value& a, const Value& b) {
    check_defined(a);
    check_defined(b);
    // Indexed by the enum value, so the order must match the declaration of BinOp.
    static constexpr std::string_view names[] = {"+", "-", "*", "/", "//", "%", "** or pow()"};
    std::string_view opname = names[static_cast<int>(op)];
    if (a.is_number() && b.is_number()) {
        // One float operand moves the whole operation to doubles; bools without a float count as
        // integers.
        bool fl = a.kind == Kind::Float || b.kind == Kind::Float;
        if (!fl) {
            __int128 x = a.as_int(), y = b.as_int();
            switch (op) {
                case BinOp::Add: return Value::integer(add_checked(x, y));
                case BinOp::Sub: return Value::integer(sub_checked(x, y));
                case BinOp::Mul: return Value::integer(mul_checked(x, y));
                case BinOp::Div:
                    if (y == 0) fail(FaultKind::Value, "division by zero");
                    // True division gives a float even when it comes out even: 6 / 3 is 2.0.
                    return Value::flt(static_cast<double>(x) / static_cast<double>(y));
                case BinOp::FloorDiv: {
                    if (y == 0) fail(FaultKind::Value, "integer division or modulo by zero");
                    // The lowest 128-bit value divided by -1 does not fit, so this divisor goes
                    // through the checked negation.
                    if (y == -1) return Value::integer(negate_checked(x));
                    __int128 q = x / y;
                    // C++ truncates and Python floors: -7 // 2 gives q = -3 with remainder -1, and
                    // the differing signs lower it to -4.
                    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
                    return Value::integer(q);
                }
                case BinOp::Mod: {
                    if (y == 0) fail(FaultKind::Value, "integer division or modulo by zero");
                    // The remainder is 0 for any x, and x % -1 would be undefined for the lowest
                    // 128-bit value.
                    if (y == -1) return Value::integer(0);
                    __int128 m = x % y;
                    // Moves the remainder to the divisor's sign: 7 % -3 gives m = 1, then -2. An
                    // exact division keeps its 0.
                    if (m != 0 && ((m < 0) != (y < 0))) m += y;
                    return Value::integer(m);
                }
                case BinOp::Pow: {
                    if (y < 0) {
                        if (x == 0) fail(FaultKind::Value, "0.0 cannot be raised to a negative power");
                        return Value::flt(std::pow(static_cast<double>(x), static_cast<double>(y)));
                    }
                    // Square and multiply, one round per bit of y. For 3 ** 5 the result becomes
                    // 3, base goes to 9 and then 81, and the last bit gives 3 * 81 = 243. An
                    // exponent of 0 skips the loop and yields 1.
                    __int128 result = 1, base = x;
                    while (y > 0) {
                        if (y & 1) result = mul_checked(result, base);
                        y >>= 1;
                        // No squaring after the last bit: 2 ** 64 ends with base at 2 ** 64, and
                        // one more square would raise an overflow for a value nobody needs.
                        if (y > 0) base = mul_checked(base, base);
                    }
                    return Value::integer(result);
                }
            }
        }
        double x = a.as_double(), y = b.as_double();
        switch (op) {
            case BinOp::Add: return Value::flt(x + y);
            case BinOp::Sub: return Value::flt(x - y);
            case BinOp::Mul: return Value::flt(x * y);
            case BinOp::Div:
                if (y == 0) fail(FaultKind::Value, "float division by zero");
                return Value::flt(x / y);
            case BinOp::FloorDiv:
                if (y == 0) fail(FaultKind::Value, "float floor division by zero");
                return Value::flt(py_floordiv(x, y));
            case BinOp::Mod:
                if (y == 0) fail(FaultKind::Value, "float modulo");
                return Value::flt(py_fmod(x, y));
            case BinOp::Pow: {
                if (x == 0 && y < 0) fail(FaultKind::Value, "0.0 cannot be raised to a negative power");
                // std::pow would return NaN here, as the result is not a real number.
                if (x < 0 && y != std::floor(y)) fail(FaultKind::Value, "a negative number cannot be raised to a fractional power");
                return Value::flt(std::pow(x, y));
            }
        }
    }
    switch (op) {
        case BinOp::Add:
            if (a.kind == Kind::Str && b.kind == Kind::Str) {
                std::string s;
                s.reserve(a.s.size() + b.s.size());
                s.append(a.s).append(b.s);
                return Value::str(std::move(s));
            }
            // Both sides must be tuples or neither, so a tuple plus a list falls through to the
            // operand error.
            if (a.is_seq() && b.is_seq() && (a.kind == Kind::Tuple) == (b.kind == Kind::Tuple)) {
                ValueList out = iterate(a);
                ValueList more = iterate(b);
                out.insert(out.end(), more.begin(), more.end());
                return Value::list(std::move(out), a.kind == Kind::Tuple ? Kind::Tuple : Kind::List);
            }
            break;
        case BinOp::Mul:
            // The count may stand on either side, and a bool counts as 0 or 1. A float count
            // matches neither line and is rejected.
            if ((a.kind == Kind::Str || a.is_seq()) && (b.kind == Kind::Int || b.kind == Kind::Bool)) return repeat(a, b.as_int());
            if ((b.kind == Kind::Str || b.is_seq()) && (a.kind == Kind::Int || a.kind == Kind::Bool)) return repeat(b, a.as_int());
            break;
        case BinOp::Mod:
            if (a.kind == Kind::Str) return Value::str(percent_format(a.s, b));
            break;
        default: break;
    }
    bad_operands(opname, a, b);
}

Value slice(const Value& v, const Value* start, const Value* stop, const Value* step) {
    check_defined(v);
    // A null pointer and None both mean an omitted bound, which later takes the default for the
    // direction of the step.
    auto idx = [](const Value* x, const char* what) -> std::optional<__int128> {
        if (!x || x->kind == Kind::None) return std::nullopt;
        check_defined(*x);
        if (x->kind != Kind::Int && x->kind != Kind::Bool) {
            fail(FaultKind::Type, "slice indices must be integers or None");
        }
        return x->as_int();
    };
    auto st = idx(start, "start"), sp = idx(stop, "stop"), stp = idx(step, "step");
    __int128 stepv = stp.value_or(1);
    if (stepv == 0) fail(FaultKind::Value, "slice step cannot be zero");
    bool is_str = v.kind == Kind::Str;
    if (!is_str && !v.is_seq()) fail(FaultKind::Type, fmt::format("'{}' object is not subscriptable", type_name(v)));
    ValueList items;
    // Holds one entry more than there are code points, so that code point i spans offsets[i] to
    // offsets[i + 1]. For "aéb" in UTF-8 it is 0, 1, 3, 4 and n is 3.
    std::vector<std::size_t> offsets;  // code point offsets for strings
    __int128 n;
    if (is_str) {
        std::size_t p = 0;
        while (p < v.s.size()) {
            offsets.push_back(p);
            next_cp(v.s, p);
        }
        offsets.push_back(v.s.size());
        n = static_cast<__int128>(offsets.size() - 1);
    } else {
        items = iterate(v);
        n = static_cast<__int128>(items.size());
    }
    // Negative indexes count from the end, then the result is forced into lo..hi, so out-of-range
    // bounds shorten the slice and do not fail. The default is returned as it is.
    auto clamp = [&](std::optional<__int128> x, __int128 dflt, __int128 lo, __int128 hi) {
        if (!x) return dflt;
        __int128 i = *x;
        if (i < 0) i += n;
        if (i < lo) i = lo;
        if (i > hi) i = hi;
        return i;
    };
    // A step longer than the sequence takes at most one item; shortened so that `i += stepv`
    // cannot overflow.
    stepv = std::clamp<__int128>(stepv, -(n + 1), n + 1);
    __int128 b, e;
    if (stepv > 0) {
        b = clamp(st, 0, 0, n);
        e = clamp(sp, n, 0, n);
    } else {
        // Walking backwards, -1 stands for the place before the first item. For five items and
        // [::-1], b is 4 and e is -1, which visits 4, 3, 2, 1, 0.
        b = clamp(st, n - 1, -1, n - 1);
        e = clamp(sp, -1, -1, n - 1);
        if (sp && *sp < 0 && *sp + n < 0) e = -1;
    }
    if (is_str) {
        std::string out;
        if (stepv == 1) {
            if (e > b) {
                // Neighbouring code points form one byte range, so a single substr is enough. The
                // result takes v's hold because its text is cut from v's bytes.
                auto bo = offsets[static_cast<std::size_t>(b)], eo = offsets[static_cast<std::size_t>(e)];
                Value r = Value::str_view(v.s.substr(bo, eo - bo));
                r.hold = v.hold;
                return r;
            }
            return Value::str_view("");
        }
        // The clamped bounds keep i within 0..n-1 in both directions, so offsets[i + 1] exists.
        for (__int128 i = b; stepv > 0 ? i < e : i > e; i += stepv) {
            auto o = offsets[static_cast<std::size_t>(i)], o2 = offsets[static_cast<std::size_t>(i) + 1];
            out.append(v.s.substr(o, o2 - o));
        }
        return Value::str(std::move(out));
    }
    ValueList out;
    for (__int128 i = b; stepv > 0 ? i < e : i > e; i += stepv) out.push_back(items[static_cast<std::size_t>(i)]);
    return Value::list(std::move(out), v.kind == Kind::Tuple ? Kind::Tuple : Kind::List);
}

}  // namespace corvane::tmpl
