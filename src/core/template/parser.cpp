// Lexer and recursive-descent parser for the Jinja syntax: standard delimiters, `-` white-space
// control, raw blocks, comments; the expression grammar and operator precedence of Jinja.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/template/ast.hpp"
#include "core/template/pystr.hpp"

namespace corvane::core::tmpl {
namespace {

// Limit on the Depth guards alive at once, shared by nested blocks and expressions. The name in
// "{{ x }}" already stands at level 6 and each pair of parentheses adds 5, so 38 pairs around it
// reach 196 and pass, while 39 reach 201 and fail.
constexpr int kMaxNesting = 200;

enum class Tok : std::uint8_t { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

// The text is a view, into the template source or, for a decoded String, into the template's
// strings, so tokens must not outlive the template. ival is set for Int and fval for Float.
struct Token {
    Tok type;
    std::uint32_t line;
    std::string_view text;  // Data, Name, Op, String (decoded)
    __int128 ival = 0;
    double fval = 0;
};

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// to_target.
[[noreturn]] void syntax(std::uint32_t line, std::string msg) {
    throw Fault{FaultKind::Syntax, std::move(msg), line};
}

std::string_view describe(const Token& t) {
    switch (t.type) {
        case Tok::Data: return "template data";
        case Tok::VarBegin: return "begin of print statement";
        case Tok::VarEnd: return "end of print statement";
        case Tok::BlockBegin: return "begin of statement block";
        case Tok::BlockEnd: return "end of statement block";
        case Tok::String: return "string";
        case Tok::Int: return "integer";
        case Tok::Float: return "float";
        case Tok::Eof: return "end of template";
        // Name and Op are shown as the template wrote them.
        default: return t.text;
    }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Alternates between data and tags: run() finds the next tag, emits the data before it and hands
// the tag to comment(), raw_block() or tag_body(), which report where to go on. line_ follows the
// text consumed, so each stretch must be counted exactly once, and before a token from a later
// line is made.
class Lexer {
public:
    Lexer(CompiledTemplate& t, std::string_view src) : t_(t), src_(src) {}

    std::vector<Token> run() {
        toks_.reserve(src_.size() / 4 + 8);
        std::size_t pos = 0;
        bool lstrip = false;
        // The pass with pos equal to the size serves an empty template or one that ends in a tag:
        // no tag is found, the data is empty and the loop breaks.
        while (pos <= src_.size()) {
            std::size_t tag = find_tag(pos);
            std::string_view data = src_.substr(pos, (tag == npos ? src_.size() : tag) - pos);
            std::uint32_t data_line = line_;
            // Counted before stripping, so that newlines a dash removes still move line_.
            // data_line is where the unstripped data began, even if its first lines are then
            // dropped.
            count_lines(data);
            // The dash that trims the end of this data belongs to the tag after it; the one that
            // trims its start came from the tag before it, through lstrip. In "a {%- if x -%} b"
            // the two data tokens are "a" and "b".
            if (tag != npos && tag + 2 < src_.size() && src_[tag + 2] == '-') data = py_strip(data, StripMode::Right);
            if (lstrip) data = py_strip(data, StripMode::Left);
            lstrip = false;
            if (!data.empty()) toks_.push_back({Tok::Data, data_line, data});
            if (tag == npos) break;
            char kind = src_[tag + 1];
            if (kind == '#') {
                pos = comment(tag, lstrip);
            } else if (kind == '%' && raw_block(tag, pos, lstrip)) {
                // raw content already emitted
            } else {
                pos = tag_body(tag, kind == '{', lstrip);
            }
        }
        toks_.push_back({Tok::Eof, line_, {}});
        // The member is moved out, so a lexer can run only once.
        return std::move(toks_);
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    // A brace that opens no tag is data: in "a { b {{ c }}" the search passes the first brace and
    // returns the position of the second.
    std::size_t find_tag(std::size_t from) const {
        for (std::size_t p = src_.find('{', from); p != npos; p = src_.find('{', p + 1)) {
            if (p + 1 < src_.size() && (src_[p + 1] == '{' || src_[p + 1] == '%' || src_[p + 1] == '#')) return p;
        }
        return npos;
    }

    void count_lines(std::string_view s) {
        // "\r\n" counts once, at its "\n", and a lone "\r" counts by itself, so "a\r\nb\rc" adds
        // 2. A "\r" that ends the slice is counted, so a slice must never end between "\r" and
        // "\n".
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' || (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) ++line_;
        }
    }

    std::size_t comment(std::size_t tag, bool& lstrip) {
        // Starting after the opening pair keeps its "#" from also closing the comment: "{#}" is
        // still open. Comments do not nest, as the first "#}" ends them.
        std::size_t end = src_.find("#}", tag + 2);
        if (end == npos) syntax(line_, "missing end of comment tag");
        // In "{#-#}" the single dash trims both sides: run() has seen it as the byte after the
        // opening, and here it is the byte before the end.
        lstrip = end > tag + 2 && src_[end - 1] == '-';
        count_lines(src_.substr(tag, end + 2 - tag));
        return end + 2;
    }

    // `{% raw %}` ... `{% endraw %}`: the content is emitted verbatim.
    bool raw_block(std::size_t tag, std::size_t& pos, bool& lstrip) {
        // The opening tag is matched by hand, because the content must not be tokenized. Until the
        // match is certain nothing is changed, neither pos, lstrip nor line_, so after a false the
        // caller can give the same tag to tag_body. "{% rawx %}" takes that way and ends as an
        // unknown tag.
        std::size_t p = tag + 2;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
        while (p < src_.size() && is_ws(src_[p])) ++p;
        if (src_.substr(p, 3) != "raw") return false;
        p += 3;
        while (p < src_.size() && is_ws(src_[p])) ++p;
        bool strip_content_left = false;
        if (src_.substr(p, 3) == "-%}") {
            strip_content_left = true;
            p += 3;
        } else if (src_.substr(p, 3) == "+%}") {
            p += 3;
        } else if (src_.substr(p, 2) == "%}") {
            p += 2;
        } else {
            return false;
        }
        std::uint32_t start_line = line_;
        // Find the matching endraw tag.
        for (std::size_t q = src_.find("{%", p); q != npos; q = src_.find("{%", q + 2)) {
            std::size_t r = q + 2;
            bool strip_content_right = false;
            if (r < src_.size() && src_[r] == '-') strip_content_right = true, ++r;
            else if (r < src_.size() && src_[r] == '+') ++r;
            while (r < src_.size() && is_ws(src_[r])) ++r;
            // Other tags in the block are part of its content. The first complete endraw tag ends
            // it, so raw blocks do not nest.
            if (src_.substr(r, 6) != "endraw") continue;
            r += 6;
            while (r < src_.size() && is_ws(src_[r])) ++r;
            bool after_strip = false;
            if (src_.substr(r, 3) == "-%}") after_strip = true, r += 3;
            else if (src_.substr(r, 3) == "+%}") r += 3;
            else if (src_.substr(r, 2) == "%}") r += 2;
            else continue;
            // Counted in two steps: the opening tag first, so that content_line is the line on
            // which the content begins, then the content together with the endraw tag.
            count_lines(src_.substr(tag, p - tag));
            std::uint32_t content_line = line_;
            std::string_view content = src_.substr(p, q - p);
            count_lines(src_.substr(p, r - p));
            // The dash that closes the raw tag trims the start of the content and the one that
            // opens the endraw tag trims its end. A dash that closes the endraw tag concerns the
            // data after it and leaves through lstrip.
            if (strip_content_left) content = py_strip(content, StripMode::Left);
            if (strip_content_right) content = py_strip(content, StripMode::Right);
            if (!content.empty()) toks_.push_back({Tok::Data, content_line, content});
            lstrip = after_strip;
            pos = r;
            return true;
        }
        syntax(start_line, "missing end of raw directive");
    }

    // Tokenizes one print or block tag and returns the position after its end. The closing
    // delimiter counts only while no bracket is open: in "{{ {'a': {}}}}" the first two closing
    // braces bring balance from 2 to 0, and the next two end the tag.
    std::size_t tag_body(std::size_t tag, bool var, bool& lstrip) {
        toks_.push_back({var ? Tok::VarBegin : Tok::BlockBegin, line_, {}});
        std::size_t p = tag + 2;
        // A plus is white-space control only in a block tag. "{{+1}}" keeps it as a unary plus,
        // while the dash of "{{-1}}" is taken as control, which leaves the expression 1.
        if (p < src_.size() && (src_[p] == '-' || (!var && src_[p] == '+'))) ++p;
        int balance = 0;
        // Remembers whether the last token was a dot, across white space. number() needs it so
        // that "a.1.2" gives the items 1 and 2 and not the float 1.2.
        char prev_sig = 0;
        for (;;) {
            while (p < src_.size() && is_ws(src_[p])) {
                if (src_[p] == '\n' || (src_[p] == '\r' && (p + 1 >= src_.size() || src_[p + 1] != '\n'))) ++line_;
                ++p;
            }
            if (p >= src_.size()) {
                syntax(line_, var ? "unexpected end of template (missing '}}')" : "unexpected end of template (missing '%}')");
            }
            if (balance == 0) {
                std::string_view rest = src_.substr(p);
                std::string_view end2 = var ? "}}" : "%}";
                if (rest.substr(0, 2) == end2) {
                    toks_.push_back({var ? Tok::VarEnd : Tok::BlockEnd, line_, {}});
                    return p + 2;
                }
                if ((rest[0] == '-' || (!var && rest[0] == '+')) && rest.substr(1, 2) == end2) {
                    // run() cleared lstrip before the call, so a plus ends the tag without
                    // trimming what follows.
                    lstrip = rest[0] == '-';
                    toks_.push_back({var ? Tok::VarEnd : Tok::BlockEnd, line_, {}});
                    return p + 3;
                }
            }
            char c = src_[p];
            std::uint32_t line = line_;
            if (c == '\'' || c == '"') {
                p = string_literal(p);
            } else if (is_digit(c)) {
                p = number(p, prev_sig == '.');
            } else if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
                std::size_t start = p;
                std::size_t q = p;
                char32_t first = next_cp(src_, q);
                // Bytes from 0x80 up all come to this branch, so a non-ASCII first character still
                // has to prove that it may be in a name. ASCII digits were taken by the branch
                // above and can only follow.
                if (first >= 0x80 && !is_word_char(first)) syntax(line, fmt::format("unexpected character in expression"));
                p = q;
                while (p < src_.size()) {
                    std::size_t r = p;
                    if (!is_word_char(next_cp(src_, r))) break;
                    p = r;
                }
                toks_.push_back({Tok::Name, line, src_.substr(start, p - start)});
            } else {
                static constexpr std::string_view two[] = {"//", "**", "==", "!=", ">=", "<="};
                // The two-character operators are tried first; otherwise "**" would come out as
                // two multiplications and "<=" as two tokens.
                std::size_t len = 0;
                for (auto op : two)
                    if (src_.substr(p, 2) == op) len = 2;
                if (len == 0) {
                    // strchr also finds the NUL that ends its string, so a NUL byte in the
                    // template needs its own test.
                    if (std::strchr("+-/*%~[](){}><=.:|,", c) == nullptr || c == '\0') {
                        syntax(line, fmt::format("unexpected char '{}'", std::string(1, c)));
                    }
                    len = 1;
                    if (c == '(' || c == '[' || c == '{') ++balance;
                    if (c == ')' || c == ']' || c == '}') {
                        // Only the depth is tracked, not the kind of bracket: "(]" passes here and
                        // is left for the parser to report. A closer with nothing open would make
                        // balance negative and is refused.
                        if (balance == 0) syntax(line, fmt::format("unexpected '{}'", c));
                        --balance;
                    }
                }
                toks_.push_back({Tok::Op, line, src_.substr(p, len)});
                p += len;
            }
            prev_sig = c == '.' ? '.' : 'x';
        }
    }

    std::size_t number(std::size_t p, bool after_dot) {
        std::uint32_t line = line_;
        std::size_t start = p;
        // Returns the end of the digit run at p without moving p. An underscore belongs to the run
        // only between two digits: "1_000" is taken whole, "1_" stops before the underscore.
        auto digits = [&](auto pred) {
            std::size_t q = p;
            while (q < src_.size() && (pred(src_[q]) || (src_[q] == '_' && q + 1 < src_.size() && pred(src_[q + 1]) && q > p))) ++q;
            return q;
        };
        // The token text is cut from start to p, so p must already be past the literal when this
        // is called.
        auto push_int = [&](std::string_view text, int base) {
            std::string clean;
            for (char c : text)
                if (c != '_') clean.push_back(c);
            unsigned __int128 v = 0;
            for (char c : clean) {
                int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
                // The largest literal is 2^127 - 1. Testing before the multiplication keeps the
                // product within that limit. The digit added then can pass it by at most 15, which
                // the unsigned type still holds, and the next round or the test after the loop
                // catches it.
                if (v > (~static_cast<unsigned __int128>(0) >> 1) / static_cast<unsigned>(base)) syntax(line, "integer literal too large");
                v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            }
            if (v > static_cast<unsigned __int128>(~static_cast<unsigned __int128>(0) >> 1)) syntax(line, "integer literal too large");
            Token t{Tok::Int, line, src_.substr(start, p - start)};
            t.ival = static_cast<__int128>(v);
            toks_.push_back(t);
        };
        if (src_[p] == '0' && p + 1 < src_.size() && std::strchr("bBoOxX", src_[p + 1]) && src_[p + 1] != '\0') {
            char k = static_cast<char>(src_[p + 1] | 0x20);
            int base = k == 'b' ? 2 : k == 'o' ? 8 : 16;
            auto pred = [base](char c) {
                if (base == 2) return c == '0' || c == '1';
                if (base == 8) return c >= '0' && c <= '7';
                return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
            };
            p += 2;
            // One underscore may follow the prefix, so "0x_ff" is 255. A prefix without digits
            // leaves q at p and fails below.
            if (p < src_.size() && src_[p] == '_') ++p;
            std::size_t q = digits(pred);
            if (q == p) syntax(line, "invalid integer literal");
            std::string_view body = src_.substr(p, q - p);
            p = q;
            push_int(body, base);
            return p;
        }
        p = digits(is_digit);
        bool is_float = false;
        // A fraction needs a digit after the dot, so in "1.foo" the dot stays an operator. A
        // number that itself follows a dot takes neither fraction nor exponent.
        if (!after_dot && p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
            ++p;
            p = digits(is_digit);
            is_float = true;
        }
        if (!after_dot && p < src_.size() && (src_[p] | 0x20) == 'e') {
            // The exponent is explored with q, and p moves only once a digit is found. In "2else"
            // no digit follows the "e", so the tokens are the integer 2 and the name "else".
            std::size_t q = p + 1;
            if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
            if (q < src_.size() && is_digit(src_[q])) {
                p = q;
                p = digits(is_digit);
                is_float = true;
            }
        }
        std::string_view text = src_.substr(start, p - start);
        if (!is_float) {
            push_int(text, 10);
            return p;
        }
        // from_chars knows no digit separators, so it gets a copy without them: "1_0.5" is read
        // from "10.5".
        std::string clean;
        for (char c : text)
            if (c != '_') clean.push_back(c);
        Token t{Tok::Float, line, text};
        auto res = std::from_chars(clean.data(), clean.data() + clean.size(), t.fval);
        if (res.ec == std::errc::result_out_of_range) t.fval = clean.find_first_of("eE") != std::string::npos && clean[clean.find_first_of("eE") + 1] == '-' ? 0.0 : HUGE_VAL;
        toks_.push_back(t);
        return p;
    }

    // A quoted literal with Python's escape sequences.
    std::size_t string_literal(std::size_t p) {
        // line_ moves on inside a literal that spans lines; the token and the errors keep the line
        // on which it opened.
        std::uint32_t line = line_;
        char quote = src_[p++];
        std::string out;
        for (;;) {
            if (p >= src_.size()) syntax(line, "unexpected end of string literal");
            char c = src_[p];
            if (c == quote) {
                ++p;
                break;
            }
            if (c == '\n') ++line_;
            if (c != '\\') {
                out.push_back(c);
                ++p;
                continue;
            }
            if (p + 1 >= src_.size()) syntax(line, "unexpected end of string literal");
            char e = src_[p + 1];
            p += 2;
            // Reads exactly n digits and leaves p after them. Fewer digits are an error, not a
            // shorter escape.
            auto hex = [&](int n) {
                char32_t v = 0;
                for (int i = 0; i < n; ++i, ++p) {
                    if (p >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[p]))) {
                        syntax(line, "truncated escape sequence in string literal");
                    }
                    char h = src_[p];
                    v = v * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                return v;
            };
            switch (e) {
                case '\\': out.push_back('\\'); break;
                case '\'': out.push_back('\''); break;
                case '"': out.push_back('"'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                // A backslash at the end of a line continues the literal: neither character gets
                // into the value.
                case '\n': ++line_; break;
                // The two digits name a code point, not a byte: "\xe9" is U+00E9.
                case 'x': append_cp(out, hex(2)); break;
                case 'u':
                case 'U': {
                    char32_t v = hex(e == 'u' ? 4 : 8);
                    // Surrogates and values above U+10FFFF have no UTF-8 form. The "\x" and octal
                    // escapes need no such test, since they end at 0xFF and 0x1FF.
                    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) syntax(line, "escape sequence is not a valid character");
                    append_cp(out, v);
                    break;
                }
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                    char32_t v = static_cast<char32_t>(e - '0');
                    // Takes at most two more octal digits: "\101" goes through 1 and 8 to 65, the
                    // letter A. A fourth digit is ordinary text.
                    for (int i = 0; i < 2 && p < src_.size() && src_[p] >= '0' && src_[p] <= '7'; ++i, ++p) v = v * 8 + static_cast<char32_t>(src_[p] - '0');
                    append_cp(out, v);
                    break;
                }
                case 'N': syntax(line, "named unicode escapes (\\N{...}) are not supported");
                default:
                    // An unknown escape keeps its backslash, so "\d" stays two characters, which
                    // suits regular expressions.
                    out.push_back('\\');
                    out.push_back(e);
                    if (e == '\n') ++line_;
            }
        }
        // The text must be in the template before the token takes a view of it. Tokens made
        // earlier view earlier elements, so the container must not move its elements when it
        // grows.
        t_.strings.push_back(std::move(out));
        toks_.push_back({Tok::String, line, t_.strings.back()});
        return p;
    }

    CompiledTemplate& t_;
    std::string_view src_;
    std::vector<Token> toks_;
    std::uint32_t line_ = 1;
};

// ----------------------------------------------------------------------------------------------

class Parser {
public:
    // Recursive descent over the finished token list. In expressions each precedence level is a
    // method that calls the next tighter one for its operands, from parse_condexpr down to
    // parse_primary. The statement methods start after their tag's name and leave p_ after the tag
    // that closes the statement. toks_ is not changed after this, so references from cur() survive
    // next().
    Parser(CompiledTemplate& t, std::vector<Token> toks) : t_(t), toks_(std::move(toks)) {}

    // With no end tags to look for, the end of the template is the regular way out. A stray "{%
    // endif %}" goes to statement(), which refuses it.
    Body parse() {
        Body body = subparse({});
        if (cur().type != Tok::Eof) {
            syntax(cur().line, fmt::format("unexpected tag '{}'", cur().text));
        }
        return body;
    }

private:
    const Token& cur() const { return toks_[p_]; }
    // The lexer ends its list with Eof. Both peek and next stop at that token, so looking or
    // stepping too far yields Eof again instead of leaving the vector.
    const Token& peek(std::size_t n = 1) const { return toks_[std::min(p_ + n, toks_.size() - 1)]; }
    void next() {
        if (p_ + 1 < toks_.size()) ++p_;
    }
    bool is_op(std::string_view op) const {
        const Token& t = cur();
        // Written for operators of one or two characters. The sizes are compared first, so "*"
        // does not match "**".
        return t.type == Tok::Op && t.text.size() == op.size() && t.text[0] == op[0] && (op.size() == 1 || t.text[1] == op[1]);
    }
    bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
    bool skip_op(std::string_view op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(std::string_view n) {
        if (!is_name(n)) return false;
        next();
        return true;
    }
    [[noreturn]] void unexpected() const {
        syntax(cur().line, fmt::format("unexpected '{}'", describe(cur())));
    }
    void expect_op(std::string_view op) {
        if (!skip_op(op)) syntax(cur().line, fmt::format("expected '{}', got '{}'", op, describe(cur())));
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) syntax(cur().line, fmt::format("expected end of statement block, got '{}'", describe(cur())));
        next();
    }
    // Returns a view of the token's text, which stays valid after the step to the next token.
    std::string_view expect_name() {
        if (cur().type != Tok::Name) syntax(cur().line, fmt::format("expected a name, got '{}'", describe(cur())));
        auto n = cur().text;
        next();
        return n;
    }

    // Gives equal names the same index. Symbols are only appended, so an index once stored in a
    // node or target keeps its meaning. The search is linear in the number of distinct names.
    int intern(std::string_view name) {
        for (std::size_t i = 0; i < t_.symbols.size(); ++i)
            if (t_.symbols[i] == name) return static_cast<int>(i);
        t_.symbols.emplace_back(name);
        return static_cast<int>(t_.symbols.size() - 1);
    }

    // Holds one nesting level for as long as it lives, so depth_ falls again on every way out of
    // the method. When the constructor throws, no destructor runs and depth_ stays raised, which
    // does not matter because the fault ends the parse.
    struct Depth {
        Parser& p;
        explicit Depth(Parser& parser) : p(parser) {
            if (++p.depth_ > kMaxNesting) syntax(p.cur().line, fmt::format("nesting deeper than {} levels", kMaxNesting));
        }
        ~Depth() { --p.depth_; }
    };

    ExprPtr make(EK k, std::uint32_t line) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->line = line;
        // Room for the operands of a unary or binary operator; constants and names have none and
        // skip the allocation.
        if (k != EK::Const && k != EK::Name) e->a.reserve(2);
        return e;
    }

    // --- statements ---------------------------------------------------------------------------

    Body subparse(std::initializer_list<std::string_view> end_tags) {
        // Parses until one of end_tags and returns with the current token on that tag's name: the
        // block begin is consumed, the name and the block end are not. The caller can thus tell
        // "elif" from "endif", and must consume the rest of the tag itself.
        Depth d(*this);
        Body body;
        for (;;) {
            const Token& t = cur();
            if (t.type == Tok::Eof) {
                // Inside a block the end of input is an error that lists what could have closed
                // it, such as "'elif' or 'else' or 'endif'".
                if (end_tags.size() != 0) {
                    std::string want;
                    for (auto tag : end_tags) want += fmt::format("{}'{}'", want.empty() ? "" : " or ", tag);
                    syntax(t.line, fmt::format("unexpected end of template, expected {}", want));
                }
                return body;
            }
            if (t.type == Tok::Data) {
                auto s = std::make_unique<Stmt>();
                s->kind = SK::Text;
                s->line = t.line;
                s->text = t.text;
                body.push_back(std::move(s));
                next();
            } else if (t.type == Tok::VarBegin) {
                auto s = std::make_unique<Stmt>();
                s->kind = SK::Print;
                s->line = t.line;
                next();
                // A tuple needs no parentheses here, so "{{ a, b }}" prints one. An empty "{{ }}"
                // is refused by parse_tuple.
                s->e = parse_tuple(false, true, {});
                if (cur().type != Tok::VarEnd) syntax(cur().line, fmt::format("unexpected '{}'", describe(cur())));
                next();
                body.push_back(std::move(s));
            } else if (t.type == Tok::BlockBegin) {
                next();
                if (cur().type != Tok::Name) syntax(cur().line, "tag name expected");
                // Must come before statement(), which refuses these names. A tag that closes some
                // other block, such as "endfor" inside an "if", is not in the list and fails
                // there.
                for (auto tag : end_tags)
                    if (cur().text == tag) return body;
                body.push_back(statement());
            } else {
                unexpected();
            }
        }
    }

    std::unique_ptr<Stmt> statement() {
        std::string_view tag = cur().text;
        std::uint32_t line = cur().line;
        next();
        // The node lives on the heap, so the pointers to it in loops_ and macros_ stay good while
        // its body is parsed.
        auto s = std::make_unique<Stmt>();
        s->line = line;
        if (tag == "if") parse_if(*s);
        else if (tag == "for") parse_for(*s);
        else if (tag == "set") parse_set(*s);
        else if (tag == "macro") parse_macro(*s);
        else if (tag == "call") parse_call_block(*s);
        else if (tag == "filter") parse_filter_block(*s);
        else if (tag == "with") parse_with(*s);
        else if (tag.starts_with("end") || tag == "elif" || tag == "else") {
            syntax(line, fmt::format("unexpected tag '{}'", tag));
        } else {
            syntax(line, fmt::format("unknown tag '{}'", tag));
        }
        return s;
    }

    // Each "if" or "elif" adds one pair of condition and body to branches. For "{% if a %}x{% elif
    // b %}y{% else %}z{% endif %}" that gives (a, x) and (b, y), with z in else_body. After "else"
    // only "endif" is looked for, so a later "elif" is an error.
    void parse_if(Stmt& s) {
        s.kind = SK::If;
        for (;;) {
            ExprPtr cond = parse_tuple(false, false, {});
            expect_block_end();
            Body body = subparse({"elif", "else", "endif"});
            s.branches.emplace_back(std::move(cond), std::move(body));
            std::string_view tag = cur().text;
            next();
            if (tag == "elif") continue;
            if (tag == "else") {
                expect_block_end();
                s.else_body = subparse({"endif"});
                next();
            }
            expect_block_end();
            return;
        }
    }

    void parse_for(Stmt& s) {
        s.kind = SK::For;
        // The target is read as primaries, so that "in" is not taken for the comparison operator.
        // Naming it as an end as well allows a trailing comma, as in "for a, in rows".
        s.target = parse_assign_target(false, {"in"});
        if (!skip_name("in")) syntax(cur().line, "expected 'in' in for loop");
        // Inline conditions are off because an "if" after the iterable is the loop's filter, read
        // on the next line.
        s.e = parse_tuple(false, false, {"recursive"});
        if (skip_name("if")) s.cond = parse_expression(true);
        if (skip_name("recursive")) s.recursive = true;
        expect_block_end();
        // Pushed after the header and popped before the else body, so "loop" in either of those
        // counts for the loop around this one.
        loops_.push_back(&s);
        // A recursive loop counts as using "loop" even if its body never names it.
        s.uses_loop = s.recursive;
        s.body = subparse({"endfor", "else"});
        loops_.pop_back();
        if (cur().text == "else") {
            next();
            expect_block_end();
            s.else_body = subparse({"endfor"});
        }
        next();
        expect_block_end();
    }

    void parse_set(Stmt& s) {
        s.target = parse_assign_target(true, {});
        // An equals sign makes it a plain assignment, whose value may be a bare tuple. Without one
        // the value is the body up to "endset", optionally sent through filters.
        if (skip_op("=")) {
            s.kind = SK::Set;
            s.e = parse_tuple(false, true, {});
            expect_block_end();
            return;
        }
        s.kind = SK::SetBlock;
        // skip_op has consumed the first bar, so parse_filter is told to begin at the filter's
        // name. The same holds in parse_filter_block, where no bar is written.
        if (skip_op("|")) s.e = parse_filter(nullptr, true);
        expect_block_end();
        s.body = subparse({"endset"});
        next();
        expect_block_end();
    }

    void parse_params(Stmt& s) {
        expect_op("(");
        while (!is_op(")")) {
            // A comma is needed before each parameter but the first, and the second test for ")"
            // allows a trailing one: "(a, b,)" has two parameters.
            if (!s.params.empty()) expect_op(",");
            if (is_op(")")) break;
            MacroParam prm;
            prm.name = expect_name();
            prm.sym = intern(prm.name);
            // Once one parameter has a default, those after it need one too. Looking at the last
            // parameter is enough, since the rule held for all before it.
            if (skip_op("=")) prm.def = parse_expression(true);
            else if (!s.params.empty() && s.params.back().def) syntax(cur().line, "non-default argument follows default argument");
            s.params.push_back(std::move(prm));
        }
        next();
    }

    void parse_macro(Stmt& s) {
        s.kind = SK::Macro;
        s.text = expect_name();
        s.macro_sym = intern(s.text);
        parse_params(s);
        expect_block_end();
        macros_.push_back(&s);
        // A macro body does not see the loop around its definition, so "loop" in it must not mark
        // that loop. The list is put aside while the body is parsed; the clear is needed because a
        // moved-from vector has no specified content.
        auto saved_loops = std::move(loops_);
        loops_.clear();
        s.body = subparse({"endmacro"});
        loops_ = std::move(saved_loops);
        macros_.pop_back();
        next();
        // The closing tag may repeat the macro's name, as in "{% endmacro name %}". Another name
        // is left for expect_block_end to refuse.
        if (cur().type == Tok::Name && cur().text == s.text) next();
        expect_block_end();
    }

    void parse_call_block(Stmt& s) {
        s.kind = SK::CallBlock;
        // These are the parameters of the block itself, as in "{% call(user) listing(users) %}";
        // the call's own arguments belong to the expression after them.
        if (is_op("(")) parse_params(s);
        std::uint32_t line = cur().line;
        s.e = parse_expression(true);
        // The outermost node must be the call, so a filter applied to the call's result is refused
        // as well.
        if (s.e->kind != EK::Call) syntax(line, "expected call");
        expect_block_end();
        // Pushed after the call expression, so "caller" in that expression counts for the
        // enclosing macro and in the body for this block. Unlike parse_macro, loops_ is kept, so
        // "loop" in the body marks the loop around the block.
        macros_.push_back(&s);
        s.body = subparse({"endcall"});
        macros_.pop_back();
        next();
        expect_block_end();
    }

    void parse_filter_block(Stmt& s) {
        s.kind = SK::FilterBlock;
        // The innermost filter gets a null operand, since the block has no subject expression. "{%
        // filter upper|trim %}" becomes trim around upper around null.
        s.e = parse_filter(nullptr, true);
        expect_block_end();
        s.body = subparse({"endfilter"});
        next();
        expect_block_end();
    }

    void parse_with(Stmt& s) {
        s.kind = SK::With;
        // The list may be empty. Each value is a single expression, not a bare tuple, because the
        // comma begins the next assignment.
        while (cur().type != Tok::BlockEnd) {
            if (!s.with_vars.empty()) expect_op(",");
            Target t = parse_assign_target(false, {});
            expect_op("=");
            s.with_vars.emplace_back(std::move(t), parse_expression(true));
        }
        next();
        s.body = subparse({"endwith"});
        next();
        expect_block_end();
    }

    Target parse_assign_target(bool with_namespace, std::initializer_list<std::string_view> extra_end) {
        std::uint32_t line = cur().line;
        // Where allowed, exactly "name.attr" is an attribute target. It is recognized by looking
        // ahead before anything is consumed, so other targets still start at their first token.
        if (with_namespace && cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "." &&
            peek(2).type == Tok::Name) {
            Target t;
            t.sym = intern(cur().text);
            next();
            next();
            t.attr = cur().text;
            next();
            return t;
        }
        ExprPtr e = parse_tuple(true, true, extra_end);
        return to_target(*e, line);
    }

    // Turns a parsed expression into a target. Names and tuples of valid targets are accepted, to
    // any depth the parser allows: "(a, b), c" gives a tuple whose first element is itself a
    // tuple. A constant is refused, which includes "true" and "none", as parse_primary has already
    // made them constants.
    Target to_target(const Expr& e, std::uint32_t line) {
        Target t;
        if (e.kind == EK::Name) {
            if (e.name == "true" || e.name == "false" || e.name == "none" || e.name == "loop") {
                if (e.name != "loop") syntax(line, fmt::format("can't assign to '{}'", e.name));
            }
            t.sym = e.sym;
            return t;
        }
        if (e.kind == EK::Tuple) {
            t.tuple = true;
            for (const auto& x : e.a) t.elems.push_back(to_target(*x, line));
            return t;
        }
        syntax(line, "can't assign to this expression");
    }

    // --- expressions --------------------------------------------------------------------------

    bool tuple_end(std::initializer_list<std::string_view> extra_end) const {
        const Token& t = cur();
        if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof) return true;
        if (t.type == Tok::Op && t.text == ")") return true;
        if (t.type == Tok::Name)
            for (auto n : extra_end)
                if (t.text == n) return true;
        return false;
    }

    // Reads one expression or a comma-separated tuple. The comma makes the tuple: "a" returns a
    // itself, "a," a tuple of one. No expression at all is an error, except between explicit
    // parentheses, where "()" is the empty tuple. With simplified set the items are primaries, as
    // assignment targets need.
    ExprPtr parse_tuple(bool simplified, bool with_condexpr, std::initializer_list<std::string_view> extra_end,
                        bool explicit_parens = false) {
        Depth d(*this);
        std::uint32_t line = cur().line;
        std::vector<ExprPtr> args;
        bool is_tuple = false;
        for (;;) {
            if (!args.empty()) expect_op(",");
            // Checked after the comma, which is what permits a trailing one.
            if (tuple_end(extra_end)) break;
            args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
            if (is_op(",")) is_tuple = true;
            else break;
        }
        if (!is_tuple) {
            if (!args.empty()) return std::move(args[0]);
            if (!explicit_parens) syntax(cur().line, fmt::format("expected an expression, got '{}'", describe(cur())));
        }
        auto e = make(EK::Tuple, line);
        e->a = std::move(args);
        return e;
    }

    // With with_condexpr false an "if" after the expression is left unread for the caller.
    ExprPtr parse_expression(bool with_condexpr) {
        Depth d(*this);
        return with_condexpr ? parse_condexpr() : parse_or();
    }

    ExprPtr parse_condexpr() {
        std::uint32_t line = cur().line;
        ExprPtr expr1 = parse_or();
        // The operands are stored as value, condition, alternative, the last one null when there
        // is no "else". The alternative is read by recursion, so "a if b else c if d else e"
        // groups as a if b else (c if d else e).
        while (skip_name("if")) {
            ExprPtr expr2 = parse_or();
            ExprPtr expr3;
            if (skip_name("else")) expr3 = parse_condexpr();
            auto e = make(EK::Cond, line);
            e->a.push_back(std::move(expr1));
            e->a.push_back(std::move(expr2));
            e->a.push_back(std::move(expr3));
            expr1 = std::move(e);
        }
        return expr1;
    }

    ExprPtr binary(EK k, ExprPtr l, ExprPtr r, std::uint32_t line) {
        auto e = make(k, line);
        e->a.push_back(std::move(l));
        e->a.push_back(std::move(r));
        return e;
    }

    // Folds to the left: "a or b or c" becomes (a or b) or c. "and" binds tighter because its
    // level is read as the operand here.
    ExprPtr parse_or() {
        std::uint32_t line = cur().line;
        ExprPtr left = parse_and();
        while (skip_name("or")) left = binary(EK::Or, std::move(left), parse_and(), line);
        return left;
    }

    ExprPtr parse_and() {
        std::uint32_t line = cur().line;
        ExprPtr left = parse_not();
        while (skip_name("and")) left = binary(EK::And, std::move(left), parse_not(), line);
        return left;
    }

    // Looser than the comparisons: "not a == b" negates the whole comparison. The recursion takes
    // repeated "not".
    ExprPtr parse_not() {
        Depth d(*this);
        std::uint32_t line = cur().line;
        if (skip_name("not")) {
            auto e = make(EK::Not, line);
            e->a.push_back(parse_not());
            return e;
        }
        return parse_compare();
    }

    // A chain is one node, not nested ones: "1 < x < 5" holds the operands 1, x, 5 and the
    // operators Lt, Lt, so there is always one operand more than operators. Without any operator
    // the operand is returned as it is.
    ExprPtr parse_compare() {
        std::uint32_t line = cur().line;
        ExprPtr expr = parse_math1();
        ExprPtr cmp;
        for (;;) {
            CmpOp op;
            if (is_op("==")) op = CmpOp::Eq;
            else if (is_op("!=")) op = CmpOp::Ne;
            else if (is_op("<")) op = CmpOp::Lt;
            else if (is_op("<=")) op = CmpOp::Le;
            else if (is_op(">")) op = CmpOp::Gt;
            else if (is_op(">=")) op = CmpOp::Ge;
            else if (is_name("in")) op = CmpOp::In;
            else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
                // Steps over "not"; the shared next() below then takes "in".
                next();
                op = CmpOp::NotIn;
            } else break;
            next();
            if (!cmp) {
                cmp = make(EK::Compare, line);
                cmp->a.push_back(std::move(expr));
            }
            cmp->ops.push_back(op);
            cmp->a.push_back(parse_math1());
        }
        return cmp ? std::move(cmp) : std::move(expr);
    }

    ExprPtr bin(BinOp op, ExprPtr l, ExprPtr r, std::uint32_t line) {
        auto e = binary(EK::Bin, std::move(l), std::move(r), line);
        e->bin = op;
        return e;
    }

    ExprPtr parse_math1() {
        std::uint32_t line = cur().line;
        // Concatenation binds tighter than plus and minus: "1 + 2 ~ 3" is 1 + (2 ~ 3).
        ExprPtr left = parse_concat();
        for (;;) {
            if (skip_op("+")) left = bin(BinOp::Add, std::move(left), parse_concat(), line);
            else if (skip_op("-")) left = bin(BinOp::Sub, std::move(left), parse_concat(), line);
            else return left;
        }
    }

    // All parts of "a ~ b ~ c" go into a single node with three operands. A lone operand gets no
    // node.
    ExprPtr parse_concat() {
        std::uint32_t line = cur().line;
        ExprPtr first = parse_math2();
        if (!is_op("~")) return first;
        auto e = make(EK::Concat, line);
        e->a.push_back(std::move(first));
        while (skip_op("~")) e->a.push_back(parse_math2());
        return e;
    }

    ExprPtr parse_math2() {
        std::uint32_t line = cur().line;
        ExprPtr left = parse_pow();
        for (;;) {
            if (skip_op("*")) left = bin(BinOp::Mul, std::move(left), parse_pow(), line);
            else if (skip_op("/")) left = bin(BinOp::Div, std::move(left), parse_pow(), line);
            else if (skip_op("//")) left = bin(BinOp::FloorDiv, std::move(left), parse_pow(), line);
            else if (skip_op("%")) left = bin(BinOp::Mod, std::move(left), parse_pow(), line);
            else return left;
        }
    }

    // Groups to the left, unlike Python: "2 ** 3 ** 2" is (2 ** 3) ** 2, which is 64 and not 512.
    // A sign binds tighter than the power, so "-2 ** 2" is 4.
    ExprPtr parse_pow() {
        std::uint32_t line = cur().line;
        ExprPtr left = parse_unary(true);
        while (skip_op("**")) left = bin(BinOp::Pow, std::move(left), parse_unary(true), line);
        return left;
    }

    // Filters and tests are left to the outermost call, so that they apply to the signed value:
    // "-3|abs" is the filter over -3 and gives 3. Attributes, items and calls are read in the
    // inner call and bind tighter than the sign.
    ExprPtr parse_unary(bool with_filter) {
        Depth d(*this);
        std::uint32_t line = cur().line;
        ExprPtr node;
        if (skip_op("-")) {
            node = make(EK::Neg, line);
            node->a.push_back(parse_unary(false));
        } else if (skip_op("+")) {
            node = make(EK::Pos, line);
            node->a.push_back(parse_unary(false));
        } else {
            node = parse_primary();
        }
        node = parse_postfix(std::move(node));
        if (with_filter) node = parse_filter_expr(std::move(node));
        return node;
    }

    ExprPtr parse_primary() {
        Depth d(*this);
        const Token& t = cur();
        std::uint32_t line = t.line;
        if (t.type == Tok::Name) {
            std::string_view n = t.text;
            next();
            // Both spellings become constants here and never reach the symbol table, so a template
            // cannot have variables of these names.
            if (n == "true" || n == "True") return constant(Value::boolean(true), line);
            if (n == "false" || n == "False") return constant(Value::boolean(false), line);
            if (n == "none" || n == "None") return constant(Value::none(), line);
            auto e = make(EK::Name, line);
            e->name = n;
            e->sym = intern(n);
            note_name(n);
            return e;
        }
        if (t.type == Tok::String) {
            std::string_view first = t.text;
            next();
            // Adjacent literals are joined, so 'a' 'b' is "ab". The joined text is new and has to
            // be stored in the template, because the constant is made from a view of it.
            if (cur().type != Tok::String) return constant(Value::str_view(first), line);
            std::string joined(first);
            while (cur().type == Tok::String) {
                joined += cur().text;
                next();
            }
            t_.strings.push_back(std::move(joined));
            return constant(Value::str_view(t_.strings.back()), line);
        }
        if (t.type == Tok::Int) {
            __int128 v = t.ival;
            next();
            return constant(Value::integer(v), line);
        }
        if (t.type == Tok::Float) {
            double v = t.fval;
            next();
            return constant(Value::flt(v), line);
        }
        if (skip_op("(")) {
            // The last argument marks explicit parentheses, which makes "()" an empty tuple; "(a)"
            // is still just a.
            ExprPtr e = parse_tuple(false, true, {}, true);
            expect_op(")");
            return e;
        }
        if (skip_op("[")) {
            auto e = make(EK::List, line);
            while (!is_op("]")) {
                if (!e->a.empty()) expect_op(",");
                if (is_op("]")) break;
                e->a.push_back(parse_expression(true));
            }
            next();
            return e;
        }
        if (skip_op("{")) {
            // Keys and values alternate in one operand list: "{1: 2, 3: 4}" holds 1, 2, 3, 4, so
            // its size is always even once parsed.
            auto e = make(EK::Dict, line);
            while (!is_op("}")) {
                if (!e->a.empty()) expect_op(",");
                if (is_op("}")) break;
                e->a.push_back(parse_expression(true));
                expect_op(":");
                e->a.push_back(parse_expression(true));
            }
            next();
            return e;
        }
        unexpected();
    }

    ExprPtr constant(Value v, std::uint32_t line) {
        auto e = make(EK::Const, line);
        e->constant = std::move(v);
        return e;
    }

    // Marks the innermost enclosing loop, macro or call block as using the special name. "caller"
    // inside a call block within a macro therefore marks the block and not the macro. Outside any
    // loop or macro the name is an ordinary variable.
    void note_name(std::string_view n) {
        if (n == "loop" && !loops_.empty()) loops_.back()->uses_loop = true;
        if (macros_.empty()) return;
        if (n == "varargs") macros_.back()->uses_varargs = true;
        if (n == "kwargs") macros_.back()->uses_kwargs = true;
        if (n == "caller") macros_.back()->uses_caller = true;
    }

    ExprPtr parse_postfix(ExprPtr node) {
        for (;;) {
            if (is_op(".") || is_op("[")) node = parse_subscript(std::move(node));
            else if (is_op("(")) node = parse_call(std::move(node));
            else return node;
        }
    }

    // Once a filter or test has been applied, "." and "[" are no longer read. "(x|first)[0]" needs
    // its parentheses.
    ExprPtr parse_filter_expr(ExprPtr node) {
        for (;;) {
            if (is_op("|")) node = parse_filter(std::move(node), false);
            else if (is_name("is")) node = parse_test(std::move(node));
            else if (is_op("(")) node = parse_call(std::move(node));
            else return node;
        }
    }

    ExprPtr parse_subscript(ExprPtr node) {
        std::uint32_t line = cur().line;
        if (skip_op(".")) {
            if (cur().type == Tok::Name) {
                auto e = make(EK::GetAttr, line);
                e->name = cur().text;
                next();
                e->a.push_back(std::move(node));
                return e;
            }
            // "a.0" is the same node as "a[0]". The lexer has made sure that the digits after a
            // dot form an integer.
            if (cur().type == Tok::Int) {
                auto e = make(EK::GetItem, line);
                e->a.push_back(std::move(node));
                e->a.push_back(constant(Value::integer(cur().ival), line));
                next();
                return e;
            }
            syntax(line, "expected name or number");
        }
        next();  // '['
        std::vector<ExprPtr> keys;
        while (!is_op("]")) {
            if (!keys.empty()) expect_op(",");
            if (is_op("]")) break;
            keys.push_back(parse_subscribed());
        }
        next();
        if (keys.empty()) syntax(line, "expected subscript expression");
        // A single slice is already the right node and only lacks its subject. Several keys are
        // packed into one tuple, so "x[1, 2]" is one lookup.
        if (keys.size() == 1 && keys[0]->kind == EK::Slice) {
            keys[0]->a[0] = std::move(node);
            return std::move(keys[0]);
        }
        auto e = make(EK::GetItem, line);
        e->a.push_back(std::move(node));
        if (keys.size() == 1) {
            e->a.push_back(std::move(keys[0]));
        } else {
            auto tup = make(EK::Tuple, line);
            tup->a = std::move(keys);
            e->a.push_back(std::move(tup));
        }
        return e;
    }

    // A slice holds subject, start, stop and step, with null for each part left out. "x[::2]" has
    // no start or stop and a step of 2, and "x[1:]" has only a start. Without a colon the plain
    // expression is returned.
    ExprPtr parse_subscribed() {
        std::uint32_t line = cur().line;
        ExprPtr start;
        if (!is_op(":")) {
            start = parse_expression(true);
            if (!is_op(":")) return start;
        }
        next();
        auto e = make(EK::Slice, line);
        e->a.push_back(nullptr);  // subject, filled by the caller
        e->a.push_back(std::move(start));
        ExprPtr stop, step;
        if (!is_op("]") && !is_op(",") && !is_op(":")) stop = parse_expression(true);
        if (skip_op(":")) {
            if (!is_op("]") && !is_op(",")) step = parse_expression(true);
        }
        e->a.push_back(std::move(stop));
        e->a.push_back(std::move(step));
        return e;
    }

    // Adds the arguments to a call, filter or test node whose operand 0 is already the callee or
    // subject. That is why a flag, and not an empty operand list, tells the first argument.
    void parse_call_args(Expr& e) {
        expect_op("(");
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            if (is_op("*") || is_op("**")) syntax(cur().line, "star arguments are not supported");
            // A name followed by a single "=" is a keyword argument. "==" is a token of its own,
            // so "f(a == b)" is positional.
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
                std::string_view key = cur().text;
                next();
                next();
                e.kw.emplace_back(key, parse_expression(true));
            } else {
                if (!e.kw.empty()) syntax(cur().line, "positional argument follows keyword argument");
                e.a.push_back(parse_expression(true));
            }
        }
        next();
    }

    ExprPtr parse_call(ExprPtr node) {
        auto e = make(EK::Call, cur().line);
        e->a.push_back(std::move(node));
        parse_call_args(*e);
        return e;
    }

    std::string_view dotted_name() {
        std::string_view n = expect_name();
        while (is_op(".") && peek().type == Tok::Name) {
            // Dotted filter/test names exist only with extensions; keep the full text for the error.
            const char* begin = n.data();
            next();
            std::string_view part = expect_name();
            // Both names are views of the same source buffer, which is what makes this pointer
            // difference valid. The result covers everything between them, including white space
            // around the dot.
            n = std::string_view(begin, static_cast<std::size_t>(part.data() + part.size() - begin));
        }
        return n;
    }

    // Each filter wraps the node so far, so "x|a|b" is b around a around x. With start_inline the
    // first name is read without a bar before it.
    ExprPtr parse_filter(ExprPtr node, bool start_inline) {
        while (is_op("|") || start_inline) {
            if (!start_inline) next();
            start_inline = false;
            std::uint32_t line = cur().line;
            auto e = make(EK::Filter, line);
            e->name = dotted_name();
            e->filter = find_filter(e->name);
            // Looked up while parsing, so an unknown filter fails even in a branch that would
            // never be rendered.
            if (!e->filter) syntax(line, fmt::format("no filter named '{}'", e->name));
            e->a.push_back(std::move(node));
            if (is_op("(")) parse_call_args(*e);
            node = std::move(e);
        }
        return node;
    }

    // Reads what follows "is": an optional "not", the test's name and its arguments. The subject
    // is operand 0 and the negation a flag on the node, so "x is not defined" needs no separate
    // Not node.
    ExprPtr parse_test(ExprPtr node) {
        std::uint32_t line = cur().line;
        next();  // 'is'
        auto e = make(EK::Test, line);
        e->negate = skip_name("not");
        e->name = dotted_name();
        e->test = find_test(e->name);
        if (!e->test) syntax(line, fmt::format("no test named '{}'", e->name));
        e->a.push_back(std::move(node));
        // Without parentheses a test may take one argument, as in "n is divisibleby 3". The names
        // "and", "or" and "else" are excepted, so that "a is defined and b" goes on as a boolean
        // expression.
        const Token& t = cur();
        if (is_op("(")) {
            parse_call_args(*e);
        } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Int || t.type == Tok::Float ||
                    is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) syntax(t.line, "you cannot chain multiple tests with is");
            ExprPtr arg = parse_primary();
            // Filters are not read as part of the bare argument: "x is eq y|f" applies f to the
            // result of the test.
            e->a.push_back(parse_postfix(std::move(arg)));
        }
        return e;
    }

    CompiledTemplate& t_;
    std::vector<Token> toks_;
    std::size_t p_ = 0;
    int depth_ = 0;
    // The loops whose bodies are being parsed, innermost last. The pointers are not owned.
    std::vector<Stmt*> loops_;
    std::vector<Stmt*> macros_;
};

}  // namespace

// Tokenizes the whole source before parsing, so a lexical error anywhere is reported ahead of a
// grammar error. The tokens are views of t.source, which must not change in the meantime. On a
// fault t.body is left unassigned, though strings and symbols may already have grown.
void parse_template(CompiledTemplate& t) {
    std::string_view src = t.source;
    // One line ending at the very end is dropped, as keep_trailing_newline=False does.
    if (src.ends_with("\r\n")) src.remove_suffix(2);
    else if (src.ends_with('\n') || src.ends_with('\r')) src.remove_suffix(1);
    Lexer lexer(t, src);
    auto toks = lexer.run();
    Parser parser(t, std::move(toks));
    t.body = parser.parse();
    // Must follow the parse, which fills the symbol table. A special name that the template never
    // mentions gets -1, and nothing is added for it.
    auto find = [&](std::string_view n) {
        for (std::size_t i = 0; i < t.symbols.size(); ++i)
            if (t.symbols[i] == n) return static_cast<int>(i);
        return -1;
    };
    t.sym_loop = find("loop");
    t.sym_varargs = find("varargs");
    t.sym_kwargs = find("kwargs");
    t.sym_caller = find("caller");
}

}  // namespace corvane::core::tmpl
