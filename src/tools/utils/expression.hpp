// The calculator's evaluator: arithmetic and boolean expressions over integers, floats, strings,
// booleans and tuples.
//
//   literals      42  2.5  1e3  "text"  true  false
//   operators     , (tuple)  ||  &&  == != < <= > >=  + -  * / %  unary - !  ^ (right-assoc)
//   functions     math::sqrt sin cos tan ln log10 exp abs floor ceil round, min, max
//
// `+ - * %` keep integers when both sides are integers (overflow and division by zero are
// errors); `/` and `^` always give floats (7 / 2 is 3.5); mixing an integer with a float gives a
// float. `+` also joins strings. Texts over 64 KiB and nesting deeper than 256 are refused.
// Nothing is shared between evaluations.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::tools::expr {

struct Value;
using Tuple = std::vector<Value>;

struct Empty {
    friend bool operator==(Empty, Empty) = default;
};

struct Value {
    std::variant<Empty, std::string, double, std::int64_t, bool, Tuple> v;
};

inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
inline constexpr int kMaxDepth = 256;

// The value of `text`, or the error's description.
std::expected<Value, std::string> evaluate(std::string_view text);

}  // namespace corvane::tools::expr
