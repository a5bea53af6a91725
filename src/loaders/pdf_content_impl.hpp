// Template part of pdf_content.hpp.
#pragma once

namespace corvane::loaders::pdf {

// Gathers the operands a Tokenizer yields until an operator arrives, passes both to the callback,
// then clears the list so that each operator sees only its own operands. A closing bracket with no
// opener at this level ends the walk with false, though callbacks made before it have already
// taken effect.
template <class F>
bool for_each_operator(std::string_view content, F&& on_op) {
    Tokenizer tok(content);
    OperandList operands;
    Operand operand;
    std::string keyword;
    for (;;) {
        switch (tok.next(operand, keyword)) {
            case Tokenizer::Kind::End: return true;
            case Tokenizer::Kind::Error: return false;
            case Tokenizer::Kind::ArrayEnd:
            case Tokenizer::Kind::DictEnd: return false;  // unbalanced at the top level
            case Tokenizer::Kind::Operand:
                // Past 4096 operands the extra ones are still read but dropped, which bounds
                // memory while the operator is still reported.
                if (operands.size() < 4096) operands.push_back(std::move(operand));
                break;
            case Tokenizer::Kind::Operator:
                if (keyword == "BI") {
                    // Inline image: its dictionary operands follow up to ID, then binary data.
                    for (;;) {
                        auto k = tok.next(operand, keyword);
                        if (k == Tokenizer::Kind::End || k == Tokenizer::Kind::Error) return false;
                        if (k == Tokenizer::Kind::Operator && keyword == "ID") break;
                    }
                    if (!tok.skip_inline_image()) return false;
                } else if (keyword == "true" || keyword == "false" || keyword == "null") {
                    if (operands.size() < 4096) operands.push_back(Operand{std::monostate{}});
                    // Leaves the switch before the clear below, so operands gathered so far stay
                    // for the operator that follows.
                    break;
                } else {
                    on_op(std::string_view(keyword), operands);
                }
                operands.clear();
                break;
        }
    }
}

}  // namespace corvane::loaders::pdf
