/*
 * Evaluates the `expression` argument through expr::evaluate and converts the resulting value to
 * JSON. A missing argument and a failed evaluation both come back as invalid-input errors, so the
 * caller sees them as something to correct in the call.
 */
#include "tools/utils/calculator.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace corvane::tools {

using json = nlohmann::json;

json expression_value_to_json(const expr::Value& v) {
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, expr::Empty>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no way to write infinity or NaN as a number.
                return std::isfinite(x) ? json(x) : json(nullptr);
            } else if constexpr (std::is_same_v<T, expr::Tuple>) {
                json a = json::array();
                // Tuples can nest, so the conversion recurses: a tuple of 1 and the tuple (2, 3)
                // becomes [1,[2,3]], and an empty tuple becomes [].
                for (const expr::Value& m : x) a.push_back(expression_value_to_json(m));
                return a;
            } else {
                // Takes the remaining alternatives; a type added to the variant lands here and
                // must convert to json by itself, or the code does not compile.
                return json(x);
            }
        },
        v.v);
}

core::ToolSchema CalculatorTool::schema() const {
    return core::ToolSchema{
        "calculator",
        "Evaluate a math expression. Supports arithmetic (+ - * / % ^), parentheses, and math functions like "
        "math::sqrt, math::sin, math::cos, math::ln. Returns the numeric result.",
        json{{"type", "object"},
             {"properties",
              {{"expression",
                {{"type", "string"},
                 {"description", "Math expression to evaluate. Example: '2 + 2 * 3' or 'math::sqrt(144)'."}}}}},
             {"required", {"expression"}}}};
}

// The token is unnamed since evaluation does not look at it: a cancelled call still runs to its
// end.
core::Result<json> CalculatorTool::call(json arguments, const rt::CancelToken&) {
    const std::string* text = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find("expression");
        if (it != arguments.end() && it->is_string()) text = it->get_ptr<const std::string*>();
    }
    if (!text) return core::fail(core::Error::invalid_input("calculator: missing `expression`"));
    auto value = expr::evaluate(*text);
    if (!value) return core::fail(core::Error::invalid_input("calculator: " + value.error()));
    return json{{"result", expression_value_to_json(*value)}};
}

}  // namespace corvane::tools
