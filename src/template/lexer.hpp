// Tokens of the Jinja syntax: template data, the delimiters with their white-space control,
// and the expression tokens between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/ast.hpp"

namespace corvane::tmpl {

enum class Tok : std::uint8_t { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
    Tok type;
    std::uint32_t line;
    std::string_view text;  // Data, Name, Op, String (decoded)
    __int128 ival = 0;
    double fval = 0;
};

[[noreturn]] void syntax(std::uint32_t line, std::string msg);

std::string_view describe_token(const Token& t);
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }


// The tokens of `src` (the source with its final line ending already dropped); decoded string
// literals are kept in `t.strings`. Throws Fault on a lexical error.
std::vector<Token> lex(CompiledTemplate& t, std::string_view src);

}  // namespace corvane::tmpl
