// "calculator": evaluates one expression (see expression.hpp) and answers {"result": value}.
#pragma once

#include "core/interfaces.hpp"
#include "tools/utils/expression.hpp"

namespace corvane::tools {

// The JSON form of a value: a non-finite float and the empty value are null, tuples arrays.
nlohmann::json expression_value_to_json(const expr::Value& v);

class CalculatorTool final : public core::Tool {
public:
    // The schema's name, without building the schema.
    std::string name() const override { return "calculator"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;
};

}  // namespace corvane::tools
