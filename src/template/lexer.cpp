// Lexer for the Jinja syntax: standard delimiters, `-` white-space control, raw blocks, comments.
#include "template/lexer.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "template/pystr.hpp"

namespace corvane::tmpl {

// Cuts template source into a flat list of tokens that ends with Eof. lex runs one Lexer over the
// source; run alternates between plain text and the tag after it, and hands the tag to comment,
// raw_block or tag_body, which report where text resumes. A closing '-' reaches the next text
// through the lstrip flag, and line_ moves on with the characters consumed. Token texts are views
// into the source or, for string literals, into t.strings, so both must outlive the tokens. Errors
// go through syntax, which throws and never returns, and callers rely on that.
void syntax(std::uint32_t line, std::string msg) { throw Fault{FaultKind::Syntax, std::move(msg), line}; }

// Name and Op tokens reach the default branch and are described by their own text, so the result
// can be a view into the source.
std::string_view describe_token(const Token& t) {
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
        default: return t.text;
    }
}


namespace {

// Good for one run: the token vector is moved out at the end and line_ is not reset.
class Lexer {
public:
    Lexer(CompiledTemplate& t, std::string_view src) : t_(t), src_(src) {}

    std::vector<Token> run() {
        toks_.reserve(src_.size() / 4 + 8);
        std::size_t pos = 0;
        bool lstrip = false;
        while (pos <= src_.size()) {
            std::size_t tag = find_tag(pos);
            std::string_view data = src_.substr(pos, (tag == npos ? src_.size() : tag) - pos);
            // The token keeps the line its text starts on. Newlines are counted before any
            // stripping, so the ones that '-' removes still move line_.
            std::uint32_t data_line = line_;
            count_lines(data);
            // Text is trimmed by the tags on both sides: its right end by the tag ahead, its left
            // end by the tag before, through lstrip. 'a {{- x -}} b' gives the data 'a' and 'b'.
            if (tag != npos && tag + 2 < src_.size() && src_[tag + 2] == '-') data = py_strip(data, StripMode::Right);
            if (lstrip) data = py_strip(data, StripMode::Left);
            // Cleared here because tag_body sets the flag just when a sign stands before the
            // closing delimiter; otherwise an earlier '-' would go on trimming later text.
            lstrip = false;
            if (!data.empty()) toks_.push_back({Tok::Data, data_line, data});
            if (tag == npos) break;
            char kind = src_[tag + 1];
            if (kind == '#') {
                pos = comment(tag, lstrip);
            } else if (kind == '%' && raw_block(tag, pos, lstrip)) {
                // raw content already emitted
            } else {
                // When raw_block returned false it had changed neither pos, lstrip nor the tokens,
                // so the same tag is read again from its start.
                pos = tag_body(tag, kind == '{', lstrip);
            }
        }
        toks_.push_back({Tok::Eof, line_, {}});
        return std::move(toks_);
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    std::size_t find_tag(std::size_t from) const {
        for (std::size_t p = src_.find('{', from); p != npos; p = src_.find('{', p + 1)) {
            if (p + 1 < src_.size() && (src_[p + 1] == '{' || src_[p + 1] == '%' || src_[p + 1] == '#')) return p;
        }
        return npos;
    }

    // A CRLF pair counts once, at its '\n', and a lone '\r' counts as a line end. A slice must not
    // end between the two characters of a pair, or the pair would count twice.
    void count_lines(std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' || (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) ++line_;
        }
    }

    std::size_t comment(std::size_t tag, bool& lstrip) {
        // The search starts after the opening delimiter, so the '#' of '{#}' cannot serve as both
        // opening and closing.
        std::size_t end = src_.find("#}", tag + 2);
        if (end == npos) syntax(line_, "missing end of comment tag");
        lstrip = end > tag + 2 && src_[end - 1] == '-';
        count_lines(src_.substr(tag, end + 2 - tag));
        return end + 2;
    }

    // `{% raw %}` ... `{% endraw %}`: the content is emitted verbatim.
    bool raw_block(std::size_t tag, std::size_t& pos, bool& lstrip) {
        std::size_t p = tag + 2;
        // The sign is just skipped: run has already trimmed the text before the tag.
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
            // A tag such as '{% rawdata %}' ends up here, because after 'raw' and white space only
            // a closing delimiter is accepted.
            return false;
        }
        // Kept so that a missing endraw is reported at the opening tag.
        std::uint32_t start_line = line_;
        // Find the matching endraw tag.
        for (std::size_t q = src_.find("{%", p); q != npos; q = src_.find("{%", q + 2)) {
            std::size_t r = q + 2;
            bool strip_content_right = false;
            if (r < src_.size() && src_[r] == '-') strip_content_right = true, ++r;
            else if (r < src_.size() && src_[r] == '+') ++r;
            while (r < src_.size() && is_ws(src_[r])) ++r;
            // Other tags inside the block are content, so the search moves on to the next '{%'.
            if (src_.substr(r, 6) != "endraw") continue;
            r += 6;
            while (r < src_.size() && is_ws(src_[r])) ++r;
            bool after_strip = false;
            if (src_.substr(r, 3) == "-%}") after_strip = true, r += 3;
            else if (src_.substr(r, 3) == "+%}") r += 3;
            else if (src_.substr(r, 2) == "%}") r += 2;
            else continue;
            // Counted in two steps, so that content_line is the line after the opening tag's own
            // newlines, and line_ ends up past the endraw tag.
            count_lines(src_.substr(tag, p - tag));
            std::uint32_t content_line = line_;
            std::string_view content = src_.substr(p, q - p);
            count_lines(src_.substr(p, r - p));
            if (strip_content_left) content = py_strip(content, StripMode::Left);
            if (strip_content_right) content = py_strip(content, StripMode::Right);
            if (!content.empty()) toks_.push_back({Tok::Data, content_line, content});
            lstrip = after_strip;
            pos = r;
            return true;
        }
        syntax(start_line, "missing end of raw directive");
    }

    std::size_t tag_body(std::size_t tag, bool var, bool& lstrip) {
        toks_.push_back({var ? Tok::VarBegin : Tok::BlockBegin, line_, {}});
        std::size_t p = tag + 2;
        // '+' is a marker in block tags alone. In '{{+x}}' it stays an operator, while in '{{-5}}'
        // the '-' is taken as white-space control and the expression is 5.
        if (p < src_.size() && (src_[p] == '-' || (!var && src_[p] == '+'))) ++p;
        int balance = 0;
        char prev_sig = 0;
        for (;;) {
            while (p < src_.size() && is_ws(src_[p])) {
                if (src_[p] == '\n' || (src_[p] == '\r' && (p + 1 >= src_.size() || src_[p + 1] != '\n'))) ++line_;
                ++p;
            }
            if (p >= src_.size()) {
                syntax(line_, var ? "unexpected end of template (missing '}}')" : "unexpected end of template (missing '%}')");
            }
            // The closing delimiter counts only outside brackets. In '{{ {'a': {'b': 1}} }}' the
            // first '}}' is met at balance 2 and read as two closing brackets.
            if (balance == 0) {
                std::string_view rest = src_.substr(p);
                std::string_view end2 = var ? "}}" : "%}";
                if (rest.substr(0, 2) == end2) {
                    toks_.push_back({var ? Tok::VarEnd : Tok::BlockEnd, line_, {}});
                    return p + 2;
                }
                // Must come before the operator branch, which would otherwise emit the sign as an
                // Op token.
                if ((rest[0] == '-' || (!var && rest[0] == '+')) && rest.substr(1, 2) == end2) {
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
                // After a dot a number is an index, so 'x.0.1' gives the integers 0 and 1 and not
                // the float 0.1.
                p = number(p, prev_sig == '.');
            } else if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
                std::size_t start = p;
                std::size_t q = p;
                char32_t first = next_cp(src_, q);
                // The branch lets in any byte from 0x80 up, so a first character outside ASCII is
                // checked here once it is decoded.
                if (first >= 0x80 && !is_word_char(first)) syntax(line, fmt::format("unexpected character in expression"));
                p = q;
                while (p < src_.size()) {
                    std::size_t r = p;
                    if (!is_word_char(next_cp(src_, r))) break;
                    p = r;
                }
                toks_.push_back({Tok::Name, line, src_.substr(start, p - start)});
            } else {
                // Two-character operators are tried first, so '**' is one token and not two '*'.
                static constexpr std::string_view two[] = {"//", "**", "==", "!=", ">=", "<="};
                std::size_t len = 0;
                for (auto op : two)
                    if (src_.substr(p, 2) == op) len = 2;
                if (len == 0) {
                    // strchr also finds the terminating zero of its string, so a NUL character
                    // needs its own test.
                    if (std::strchr("+-/*%~[](){}><=.:|,", c) == nullptr || c == '\0') {
                        syntax(line, fmt::format("unexpected char '{}'", std::string(1, c)));
                    }
                    len = 1;
                    if (c == '(' || c == '[' || c == '{') ++balance;
                    if (c == ')' || c == ']' || c == '}') {
                        // Counts depth without comparing bracket kinds: '(]' passes here, and a
                        // closing bracket with nothing open does not.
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
        // Scans from the current p. An underscore is taken only between two digits, so '1_000' is
        // one number, while '1__0' stops after the 1.
        auto digits = [&](auto pred) {
            std::size_t q = p;
            while (q < src_.size() && (pred(src_[q]) || (src_[q] == '_' && q + 1 < src_.size() && pred(src_[q + 1]) && q > p))) ++q;
            return q;
        };
        auto push_int = [&](std::string_view text, int base) {
            std::string clean;
            for (char c : text)
                if (c != '_') clean.push_back(c);
            unsigned __int128 v = 0;
            for (char c : clean) {
                int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
                // Checked before multiplying, so v cannot wrap around. Adding the last digit can
                // still step just over the signed maximum, which the test after the loop catches.
                if (v > (~static_cast<unsigned __int128>(0) >> 1) / static_cast<unsigned>(base)) syntax(line, "integer literal too large");
                v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            }
            if (v > static_cast<unsigned __int128>(~static_cast<unsigned __int128>(0) >> 1)) syntax(line, "integer literal too large");
            // The text runs from start to p, so p must already stand past the literal when
            // push_int is called.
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
            // One underscore may follow the prefix, as in '0x_ff'; the digit scan itself refuses a
            // leading one.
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
        // The dot belongs to the number only when a digit follows, so '1.foo' gives 1, '.' and
        // foo.
        if (!after_dot && p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
            ++p;
            p = digits(is_digit);
            is_float = true;
        }
        if (!after_dot && p < src_.size() && (src_[p] | 0x20) == 'e') {
            std::size_t q = p + 1;
            if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
            // Without a digit the 'e' is left alone, and '1e' becomes the integer 1 followed by
            // the name e.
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
        std::string clean;
        for (char c : text)
            if (c != '_') clean.push_back(c);
        Token t{Tok::Float, line, text};
        auto res = std::from_chars(clean.data(), clean.data() + clean.size(), t.fval);
        // from_chars leaves fval unset when the value is out of range, so one is chosen here:
        // '1e400' gives HUGE_VAL and '1e-400' gives 0.0.
        if (res.ec == std::errc::result_out_of_range) t.fval = clean.find_first_of("eE") != std::string::npos && clean[clean.find_first_of("eE") + 1] == '-' ? 0.0 : HUGE_VAL;
        toks_.push_back(t);
        return p;
    }

    // A quoted literal with Python's escape sequences.
    std::size_t string_literal(std::size_t p) {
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
            // Reads exactly n hex digits and moves p past them; fewer is an error.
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
                // A backslash before a newline joins the lines: nothing is added to the text.
                case '\n': ++line_; break;
                case 'x': append_cp(out, hex(2)); break;
                case 'u':
                case 'U': {
                    char32_t v = hex(e == 'u' ? 4 : 8);
                    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) syntax(line, "escape sequence is not a valid character");
                    append_cp(out, v);
                    break;
                }
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                    char32_t v = static_cast<char32_t>(e - '0');
                    // At most three octal digits in all: '\101' is 65, the letter A, and a fourth
                    // digit would be ordinary text.
                    for (int i = 0; i < 2 && p < src_.size() && src_[p] >= '0' && src_[p] <= '7'; ++i, ++p) v = v * 8 + static_cast<char32_t>(src_[p] - '0');
                    append_cp(out, v);
                    break;
                }
                // Has no break because syntax throws.
                case 'N': syntax(line, "named unicode escapes (\\N{...}) are not supported");
                default:
                    // An unknown escape keeps its backslash, so '\d' stays two characters.
                    out.push_back('\\');
                    out.push_back(e);
                    if (e == '\n') ++line_;
            }
        }
        // Stored before the token is made, since the token holds a view of the stored string; that
        // string must stay where it is while tokens are in use.
        t_.strings.push_back(std::move(out));
        toks_.push_back({Tok::String, line, t_.strings.back()});
        return p;
    }

    CompiledTemplate& t_;
    std::string_view src_;
    std::vector<Token> toks_;
    std::uint32_t line_ = 1;
};

}  // namespace

std::vector<Token> lex(CompiledTemplate& t, std::string_view src) {
    Lexer lexer(t, src);
    return lexer.run();
}

}  // namespace corvane::tmpl
