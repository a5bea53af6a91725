/*
 * Evaluates an arithmetic, comparison and boolean expression directly while parsing it, without
 * building a tree. Each precedence level is a Parser method that calls the next tighter one, from
 * tuple down through the logical, comparison and arithmetic levels to primary, and combines the
 * returned values at once through arith, compare or call_function. All levels share one position
 * in the text and one nesting counter. The first error stops the parse and travels up unchanged as
 * a string. Because evaluation happens during parsing, both sides of a logical operator are always
 * computed.
 */
#include "tools/utils/expression.hpp"

#include <cmath>
#include <optional>

#include <fmt/core.h>

namespace corvane::tools::expr {
namespace {

using Result = std::expected<Value, std::string>;

// The case numbers are positions in the value's variant, so reordering its alternatives means
// changing them here too.
const char* kind_name(const Value& v) {
    switch (v.v.index()) {
        case 0: return "empty";
        case 1: return "string";
        case 2: return "float";
        case 3: return "integer";
        case 4: return "boolean";
        default: return "tuple";
    }
}

const std::int64_t* as_int(const Value& v) { return std::get_if<std::int64_t>(&v.v); }
const double* as_float(const Value& v) { return std::get_if<double>(&v.v); }
bool is_number(const Value& v) { return as_int(v) || as_float(v); }
// Call only after is_number: any other kind would dereference a null pointer.
double to_f64(const Value& v) { return as_int(v) ? double(*as_int(v)) : *as_float(v); }

// The overloads let the argument's static type pick the stored kind, so callers pass exactly an
// int64_t, a double or a bool.
Value make(std::int64_t i) { return Value{i}; }
Value make(double d) { return Value{d}; }
Value make(bool b) { return Value{b}; }

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// ----------------------------------------------------------------------------------- operators

Result arith(char op, const Value& a, const Value& b) {
    if (op == '+') {
        const auto* sa = std::get_if<std::string>(&a.v);
        const auto* sb = std::get_if<std::string>(&b.v);
        // Two strings are joined; a string plus a number falls through to the operand error below.
        if (sa && sb) return Value{*sa + *sb};
    }
    if (!is_number(a) || !is_number(b))
        return error(fmt::format("operator `{}` cannot take {} and {}", op, kind_name(a), kind_name(b)));
    // Division and power work in floating point even on two integers: 7 / 2 is 3.5 and 2 ^ 3 is
    // the float 8. Division by zero follows IEEE rules and is not an error, unlike the integer
    // remainder below.
    if (op == '/') return make(to_f64(a) / to_f64(b));
    if (op == '^') return make(std::pow(to_f64(a), to_f64(b)));
    if (as_int(a) && as_int(b)) {
        const std::int64_t x = *as_int(a), y = *as_int(b);
        std::int64_t r = 0;
        bool overflow = false;
        switch (op) {
            case '+': overflow = __builtin_add_overflow(x, y, &r); break;
            case '-': overflow = __builtin_sub_overflow(x, y, &r); break;
            case '*': overflow = __builtin_mul_overflow(x, y, &r); break;
            case '%':
                if (y == 0) return error(fmt::format("division by zero in {} % {}", x, y));
                // INT64_MIN % -1 overflows in hardware division and is undefined in C++, although
                // the remainder is plainly 0, so -1 never reaches the `%`.
                r = y == -1 ? 0 : x % y;
                break;
        }
        if (overflow) return error(fmt::format("integer overflow in {} {} {}", x, op, y));
        return make(r);
    }
    // Reached when at least one operand is a float, so 1 + 2.5 is computed as 1.0 + 2.5.
    const double x = to_f64(a), y = to_f64(b);
    switch (op) {
        case '+': return make(x + y);
        case '-': return make(x - y);
        case '*': return make(x * y);
        default: return make(std::fmod(x, y));
    }
}

// Values of different kinds are unequal and not an error, but an integer and a float compare by
// value, so 1 equals 1.0. Tuples compare element by element under the same rules.
bool equal(const Value& a, const Value& b) {
    if (is_number(a) && is_number(b)) {
        // Two integers are compared exactly, because as doubles 9007199254740992 and
        // 9007199254740993 would become the same number.
        if (as_int(a) && as_int(b)) return *as_int(a) == *as_int(b);
        return to_f64(a) == to_f64(b);
    }
    if (a.v.index() != b.v.index()) return false;
    if (const auto* ta = std::get_if<Tuple>(&a.v)) {
        const auto& tb = std::get<Tuple>(b.v);
        if (ta->size() != tb.size()) return false;
        for (std::size_t i = 0; i < ta->size(); ++i)
            if (!equal((*ta)[i], tb[i])) return false;
        return true;
    }
    if (const auto* sa = std::get_if<std::string>(&a.v)) return *sa == std::get<std::string>(b.v);
    if (const auto* ba = std::get_if<bool>(&a.v)) return *ba == std::get<bool>(b.v);
    return true;  // both empty
}

Result compare(const std::string& op, const Value& a, const Value& b) {
    // Equality takes operands of any kind, so it is settled before the ordering code, which
    // accepts only two numbers or two strings.
    if (op == "==") return make(equal(a, b));
    if (op == "!=") return make(!equal(a, b));
    int c;
    if (is_number(a) && is_number(b)) {
        if (as_int(a) && as_int(b)) {
            c = *as_int(a) < *as_int(b) ? -1 : *as_int(a) > *as_int(b) ? 1 : 0;
        } else {
            const double x = to_f64(a), y = to_f64(b);
            // NaN has no order. Without this line `c` would be 0, and `<=` and `>=` would come out
            // true.
            if (std::isnan(x) || std::isnan(y)) return make(false);
            c = x < y ? -1 : x > y ? 1 : 0;
        }
    } else if (std::holds_alternative<std::string>(a.v) && std::holds_alternative<std::string>(b.v)) {
        // Strings are ordered byte by byte, so "10" comes before "9".
        c = std::get<std::string>(a.v).compare(std::get<std::string>(b.v));
    } else {
        return error(fmt::format("operator `{}` cannot compare {} and {}", op, kind_name(a), kind_name(b)));
    }
    if (op == "<") return make(c < 0);
    if (op == "<=") return make(c <= 0);
    if (op == ">") return make(c > 0);
    return make(c >= 0);
}

// ----------------------------------------------------------------------------------- functions

Result call_function(const std::string& name, Value arg) {
    // A tuple argument is spread into separate arguments, an empty value means none, and any other
    // value is a single one. For this reason `max((1, 2))` gives the same as `max(1, 2)`.
    Tuple args;
    if (auto* t = std::get_if<Tuple>(&arg.v)) {
        args = std::move(*t);
    } else if (!std::holds_alternative<Empty>(arg.v)) {
        args.push_back(std::move(arg));
    }
    if (name == "min" || name == "max") {
        if (args.empty()) return error(fmt::format("function `{}` needs at least one argument", name));
        bool all_int = true;
        for (const Value& a : args) {
            if (!is_number(a)) return error(fmt::format("function `{}` takes numbers, got {}", name, kind_name(a)));
            all_int = all_int && as_int(a);
        }
        // The result stays an integer only if all arguments are integers; max(3, 2.5) returns the
        // float 3.
        if (all_int) {
            std::int64_t r = *as_int(args[0]);
            for (const Value& a : args) r = name == "min" ? std::min(r, *as_int(a)) : std::max(r, *as_int(a));
            return make(r);
        }
        double r = to_f64(args[0]);
        // fmin and fmax skip a NaN when the other operand is a number.
        for (const Value& a : args) r = name == "min" ? std::fmin(r, to_f64(a)) : std::fmax(r, to_f64(a));
        return make(r);
    }
    static const std::pair<const char*, double (*)(double)> unary[] = {
        {"math::sqrt", [](double x) { return std::sqrt(x); }},   {"math::sin", [](double x) { return std::sin(x); }},
        {"math::cos", [](double x) { return std::cos(x); }},     {"math::tan", [](double x) { return std::tan(x); }},
        {"math::ln", [](double x) { return std::log(x); }},      {"math::log10", [](double x) { return std::log10(x); }},
        {"math::exp", [](double x) { return std::exp(x); }},     {"math::floor", [](double x) { return std::floor(x); }},
        {"math::ceil", [](double x) { return std::ceil(x); }},   {"math::round", [](double x) { return std::round(x); }},
        {"math::abs", [](double x) { return std::fabs(x); }},
    };
    for (const auto& [fname, f] : unary) {
        if (name != fname) continue;
        if (args.size() != 1)
            return error(fmt::format("function `{}` takes 1 argument, got {}", name, args.size()));
        if (!is_number(args[0])) return error(fmt::format("function `{}` takes a number, got {}", name, kind_name(args[0])));
        // Integers get their own path to stay exact and keep their kind. The other functions go
        // through double, so math::floor(3) is a float.
        if (name == "math::abs" && as_int(args[0])) {
            const std::int64_t x = *as_int(args[0]);
            // The magnitude of INT64_MIN does not fit in int64_t, so negating it would overflow.
            if (x == INT64_MIN) return error("integer overflow in math::abs");
            return make(x < 0 ? -x : x);
        }
        return make(f(to_f64(args[0])));
    }
    return error(fmt::format("unknown function `{}`", name));
}

// -------------------------------------------------------------------------------------- parser

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Result run() {
        skip_space();
        // Blank text is a valid expression with the empty value.
        if (pos_ == s_.size()) return Value{};
        auto v = tuple();
        if (!v) return v;
        skip_space();
        // The grammar stops at the first token it cannot use, so leftover text such as the second
        // number in `1 2` must be refused here.
        if (pos_ != s_.size()) return error(fmt::format("unexpected `{}` at byte {}", s_[pos_], pos_));
        return v;
    }

private:
    // Counts one nesting level for as long as the object lives. The destructor lowers the counter
    // even when the limit was exceeded, so each guard undoes exactly its own step. Every recursive
    // path takes one, which bounds the use of the call stack.
    struct Depth {
        Parser& p;
        bool ok;
        explicit Depth(Parser& pa) : p(pa), ok(++pa.depth_ <= kMaxDepth) {}
        ~Depth() { --p.depth_; }
    };

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    // Leading space is consumed even when the token does not match. `pos_` never passes the end of
    // the text, which substr requires.
    bool eat(std::string_view tok) {
        skip_space();
        if (s_.substr(pos_, tok.size()) != tok) return false;
        pos_ += tok.size();
        return true;
    }
    bool peek(std::string_view tok) {
        skip_space();
        return s_.substr(pos_, tok.size()) == tok;
    }
    std::unexpected<std::string> too_deep() { return error(fmt::format("expression nested deeper than {} levels", kMaxDepth)); }

    Result tuple() {
        auto first = logical_or();
        if (!first) return first;
        // Without a comma the value is returned as it is, so `(5)` is the integer 5 and not a
        // tuple of one.
        if (!peek(",")) return first;
        Tuple items;
        items.push_back(std::move(*first));
        while (eat(",")) {
            // A comma must be followed by a value, so `(1,)` is an error.
            auto next = logical_or();
            if (!next) return next;
            items.push_back(std::move(*next));
        }
        return Value{std::move(items)};
    }

    // An earlier error passes through untouched; only a successful value of another kind is turned
    // into a new error.
    Result expect_bool(Result r) {
        if (r && !std::holds_alternative<bool>(r->v)) return error(fmt::format("expected a boolean, got {}", kind_name(*r)));
        return r;
    }

    Result logical_or() {
        auto left = logical_and();
        while (left && eat("||")) {
            auto l = expect_bool(std::move(left));
            if (!l) return l;
            // The right side is parsed and evaluated whatever the left side is: `true || 1 % 0 ==
            // 0` reports the division by zero.
            auto r = expect_bool(logical_and());
            if (!r) return r;
            left = make(std::get<bool>(l->v) || std::get<bool>(r->v));
        }
        return left;
    }

    Result logical_and() {
        // Calling the comparison level from here makes `&&` bind tighter than `||`.
        auto left = comparison();
        while (left && eat("&&")) {
            auto l = expect_bool(std::move(left));
            if (!l) return l;
            auto r = expect_bool(comparison());
            if (!r) return r;
            left = make(std::get<bool>(l->v) && std::get<bool>(r->v));
        }
        return left;
    }

    Result comparison() {
        auto left = additive();
        for (;;) {
            if (!left) return left;
            std::string op;
            // The two-character operators come first; otherwise `<=` would be taken as `<` with a
            // stray `=` after it.
            for (const char* o : {"==", "!=", "<=", ">=", "<", ">"}) {
                if (eat(o)) {
                    op = o;
                    break;
                }
            }
            if (op.empty()) return left;
            auto right = additive();
            if (!right) return right;
            // Chains run from left to right, so `1 < 2 < 3` compares a boolean with 3 and fails.
            left = compare(op, *left, *right);
        }
    }

    Result additive() {
        auto left = multiplicative();
        for (;;) {
            if (!left) return left;
            char op;
            if (eat("+")) op = '+';
            else if (eat("-")) op = '-';
            else return left;
            auto right = multiplicative();
            if (!right) return right;
            // The result becomes the new left operand, which makes the level left-associative: 10
            // - 4 - 3 is 3, not 9.
            left = arith(op, *left, *right);
        }
    }

    Result multiplicative() {
        auto left = unary();
        for (;;) {
            if (!left) return left;
            char op;
            if (eat("*")) op = '*';
            else if (eat("/")) op = '/';
            else if (eat("%")) op = '%';
            else return left;
            auto right = unary();
            if (!right) return right;
            left = arith(op, *left, *right);
        }
    }

    Result unary() {
        if (eat("-")) {
            Depth d(*this);
            if (!d.ok) return too_deep();
            // The operand is read through unary and then power, so the sign applies after the
            // exponent: -2^2 is -4, and (-2)^2 is 4.
            auto v = unary();
            if (!v) return v;
            if (auto* i = as_int(*v)) {
                // A literal cannot produce this value, but arithmetic can, as in
                // -(-9223372036854775807 - 1).
                if (*i == INT64_MIN) return error("integer overflow in negation");
                return make(-*i);
            }
            if (auto* f = as_float(*v)) return make(-*f);
            return error(fmt::format("cannot negate {}", kind_name(*v)));
        }
        // `!=` is a comparison operator, so it is not split into a negation and a stray `=`.
        if (peek("!") && !peek("!=")) {
            eat("!");
            Depth d(*this);
            if (!d.ok) return too_deep();
            auto v = expect_bool(unary());
            if (!v) return v;
            return make(!std::get<bool>(v->v));
        }
        return power();
    }

    Result power() {
        auto base = primary();
        if (!base) return base;
        if (!eat("^")) return base;
        Depth d(*this);
        if (!d.ok) return too_deep();
        // Going back through unary nests the exponent to the right: 2^3^2 is 2^9 = 512.
        auto exp = unary();  // right-associative, and 2^-1 reads as 2^(-1)
        if (!exp) return exp;
        return arith('^', *base, *exp);
    }

    Result primary() {
        skip_space();
        if (pos_ >= s_.size()) return error("unexpected end of expression");
        const char c = s_[pos_];
        if (c == '(') {
            // The guard must stay alive until the inner tuple has been parsed, so it is declared
            // before that call.
            Depth d(*this);  // each level of parentheses
            if (!d.ok) return too_deep();
            ++pos_;
            if (eat(")")) return Value{};
            auto v = tuple();
            if (!v) return v;
            if (!eat(")")) return error(fmt::format("expected `)` at byte {}", pos_));
            return v;
        }
        if (c >= '0' && c <= '9') return number();
        if (c == '"') return string();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::string name = identifier();
            // The whole identifier is compared, so a longer name such as `truely` is not mistaken
            // for the literal.
            if (name == "true") return make(true);
            if (name == "false") return make(false);
            if (eat("(")) {
                Depth d(*this);
                if (!d.ok) return too_deep();
                // Stays empty for `f()`, which call_function reads as no arguments.
                Value arg;
                if (!eat(")")) {
                    auto a = tuple();
                    if (!a) return a;
                    if (!eat(")")) return error(fmt::format("expected `)` at byte {}", pos_));
                    arg = std::move(*a);
                }
                return call_function(name, std::move(arg));
            }
            return error(fmt::format("unknown variable `{}`", name));
        }
        return error(fmt::format("unexpected `{}` at byte {}", c, pos_));
    }

    std::string identifier() {
        const std::size_t start = pos_;
        for (;;) {
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
            // `::` is taken only when a letter or underscore follows, so `math::sqrt` is one name
            // and a dangling `::` is left for the caller to reject.
            if (s_.substr(pos_, 2) == "::" && pos_ + 2 < s_.size() &&
                (std::isalpha(static_cast<unsigned char>(s_[pos_ + 2])) || s_[pos_ + 2] == '_')) {
                pos_ += 2;
                continue;
            }
            break;
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    Result number() {
        const std::size_t start = pos_;
        bool is_float = false;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            // The exponent is tried on a separate position. In `2e` no digit follows, so `pos_`
            // stays before the `e`, which is then reported as unexpected.
            std::size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
                is_float = true;
                pos_ = p;
                while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            }
        }
        const std::string text(s_.substr(start, pos_ - start));
        // strtod needs a terminated string, which the view does not promise, hence the copy in
        // `text`.
        if (is_float) return make(std::strtod(text.c_str(), nullptr));
        std::int64_t v = 0;
        for (char ch : text) {
            // Each digit is checked for overflow. The sign is applied later by unary, so
            // 9223372036854775808 is refused even with a minus before it.
            if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v))
                return error(fmt::format("integer literal `{}` out of range", text));
        }
        return make(v);
    }

    Result string() {
        ++pos_;  // opening quote
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char ch = s_[pos_++];
            if (ch == '\\') {
                // A backslash at the very end leaves the loop, and the check below reports the
                // string as unterminated.
                if (pos_ >= s_.size()) break;
                const char e = s_[pos_++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    default: return error(fmt::format("unknown escape `\\{}` in string", e));
                }
                continue;
            }
            out += ch;
        }
        // The loop ends either at the closing quote or at the end of the text; only the quote may
        // be stepped over.
        if (pos_ >= s_.size()) return error("unterminated string");
        ++pos_;
        return Value{std::move(out)};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

std::expected<Value, std::string> evaluate(std::string_view text) {
    // The length is checked before any parsing, so an oversized text costs no work. Together with
    // the nesting limit this bounds a single evaluation.
    if (text.size() > kMaxTextBytes)
        return error(fmt::format("expression longer than {} bytes", kMaxTextBytes));
    return Parser(text).run();
}

}  // namespace corvane::tools::expr
