// Recursive-descent parser for the Jinja syntax: statements, and expressions with Jinja's
// grammar and operator precedence.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "template/ast.hpp"
#include "template/lexer.hpp"
#include "template/limits.hpp"
#include "template/pystr.hpp"

namespace corvane::tmpl {

namespace {

// Turns the token list of one template into a tree of statements and expressions. subparse
// collects a body until a closing tag and hands other tags to statement, whose per-tag methods
// parse their header and call subparse again for the nested body. Expressions descend from
// parse_expression through one method per precedence level to parse_primary. The methods share the
// cursor p_, the nesting counter and two stacks of open loops and macros, through which names mark
// the features their enclosing statement uses. parse_template runs it once, after lexing, and then
// looks up the special symbols.
class Parser {
public:
    Parser(CompiledTemplate& t, std::vector<Token> toks) : t_(t), toks_(std::move(toks)) {}

    // Without end tags the outermost body runs to the end of the input; a stray closing tag is
    // rejected earlier, in statement.
    Body parse() {
        Body body = subparse({});
        if (cur().type != Tok::Eof) {
            syntax(cur().line, fmt::format("unexpected tag '{}'", cur().text));
        }
        return body;
    }

private:
    const Token& cur() const { return toks_[p_]; }
    // Looking past the end yields the last token, so callers need no bounds check. The token list
    // must not be empty.
    const Token& peek(std::size_t n = 1) const { return toks_[std::min(p_ + n, toks_.size() - 1)]; }
    // Stays on the last token, so cur() remains valid however often this is called.
    void next() {
        if (p_ + 1 < toks_.size()) ++p_;
    }
    // Comparing the lengths first keeps "*" from matching "**" and "/" from matching "//". At most
    // two characters are compared, so op must be one or two long.
    bool is_op(std::string_view op) const {
        const Token& t = cur();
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
        syntax(cur().line, fmt::format("unexpected '{}'", describe_token(cur())));
    }
    void expect_op(std::string_view op) {
        if (!skip_op(op)) syntax(cur().line, fmt::format("expected '{}', got '{}'", op, describe_token(cur())));
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) syntax(cur().line, fmt::format("expected end of statement block, got '{}'", describe_token(cur())));
        next();
    }
    std::string_view expect_name() {
        if (cur().type != Tok::Name) syntax(cur().line, fmt::format("expected a name, got '{}'", describe_token(cur())));
        // Read before the cursor moves on to the following token.
        auto n = cur().text;
        next();
        return n;
    }

    // Gives equal names the same index: user, item, user become 0, 1, 0 in an empty table. Entries
    // are appended and not reordered here, so indexes already stored in the tree stay right.
    int intern(std::string_view name) {
        for (std::size_t i = 0; i < t_.symbols.size(); ++i)
            if (t_.symbols[i] == name) return static_cast<int>(i);
        t_.symbols.emplace_back(name);
        return static_cast<int>(t_.symbols.size() - 1);
    }

    // Guards the recursive methods: the constructor counts one level up and fails beyond the
    // limit, the destructor counts down on every way out. Guards are counted, not visible
    // brackets: one pair of parentheses adds five, from parse_tuple, parse_expression, parse_not,
    // parse_unary and parse_primary.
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
        // Constants and names carry no operands, so they skip the allocation.
        if (k != EK::Const && k != EK::Name) e->a.reserve(2);
        return e;
    }

    // --- statements ---------------------------------------------------------------------------

    Body subparse(std::initializer_list<std::string_view> end_tags) {
        // When a listed end tag is met, the cursor is left on its name, with the block opening
        // already consumed. The caller reads the name to see which tag it was, then has to consume
        // it and the block end.
        Depth d(*this);
        Body body;
        for (;;) {
            const Token& t = cur();
            if (t.type == Tok::Eof) {
                // An open block at the end of the input is an error that lists the tags it waited
                // for, such as 'elif' or 'else' or 'endif'.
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
                // A tuple is accepted without parentheses, so {{ a, b }} prints one tuple value.
                s->e = parse_tuple(false, true, {});
                if (cur().type != Tok::VarEnd) syntax(cur().line, fmt::format("unexpected '{}'", describe_token(cur())));
                next();
                body.push_back(std::move(s));
            } else if (t.type == Tok::BlockBegin) {
                next();
                if (cur().type != Tok::Name) syntax(cur().line, "tag name expected");
                // Checked before statement(), which would reject else and the end tags as
                // unexpected.
                for (auto tag : end_tags)
                    if (cur().text == tag) return body;
                body.push_back(statement());
            } else {
                unexpected();
            }
        }
    }

    // Expects the cursor on the tag name. The method chosen sets the statement's kind and consumes
    // everything up to and including the block end of its last tag.
    std::unique_ptr<Stmt> statement() {
        std::string_view tag = cur().text;
        std::uint32_t line = cur().line;
        next();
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
            // Branch and end tags are known words in the wrong place, so they get a different
            // message from an unknown tag.
            syntax(line, fmt::format("unexpected tag '{}'", tag));
        } else {
            syntax(line, fmt::format("unknown tag '{}'", tag));
        }
        return s;
    }

    void parse_if(Stmt& s) {
        s.kind = SK::If;
        // One round for the if and one for each elif; every round adds a condition and its body to
        // branches.
        for (;;) {
            ExprPtr cond = parse_tuple(false, false, {});
            expect_block_end();
            Body body = subparse({"elif", "else", "endif"});
            s.branches.emplace_back(std::move(cond), std::move(body));
            // Must be read before next(), and decides whether another condition, the else body or
            // the end follows.
            std::string_view tag = cur().text;
            next();
            if (tag == "elif") continue;
            if (tag == "else") {
                expect_block_end();
                s.else_body = subparse({"endif"});
                // Skips endif; its block end is consumed by the shared check below, as it is when
                // no else was present.
                next();
            }
            expect_block_end();
            return;
        }
    }

    void parse_for(Stmt& s) {
        s.kind = SK::For;
        // Targets are parsed as primaries, so the in is not taken for a comparison. Naming it as
        // an end word also permits a trailing comma, as in "for a, in rows".
        s.target = parse_assign_target(false, {"in"});
        if (!skip_name("in")) syntax(cur().line, "expected 'in' in for loop");
        // Inline conditions are off, so an if after the iterable is left for the loop's own filter
        // on the next line.
        s.e = parse_tuple(false, false, {"recursive"});
        if (skip_name("if")) s.cond = parse_expression(true);
        if (skip_name("recursive")) s.recursive = true;
        expect_block_end();
        // Pushed after the header, so the name loop in the iterable or the filter marks the
        // surrounding loop and not this one. The pointer stays good because statement() holds the
        // node on the heap.
        loops_.push_back(&s);
        s.uses_loop = s.recursive;
        s.body = subparse({"endfor", "else"});
        // Popped before the else body, where loop again refers to an outer loop.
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
        // An equals sign makes a plain assignment; without it the value is the block body up to
        // endset, with optional filters.
        if (skip_op("=")) {
            s.kind = SK::Set;
            s.e = parse_tuple(false, true, {});
            expect_block_end();
            return;
        }
        s.kind = SK::SetBlock;
        // The filter chain starts with a null subject, since the input is the block body and not
        // an expression.
        if (skip_op("|")) s.e = parse_filter(nullptr, true);
        expect_block_end();
        s.body = subparse({"endset"});
        next();
        expect_block_end();
    }

    void parse_params(Stmt& s) {
        expect_op("(");
        while (!is_op(")")) {
            if (!s.params.empty()) expect_op(",");
            // Allows a trailing comma before the closing parenthesis.
            if (is_op(")")) break;
            MacroParam prm;
            prm.name = expect_name();
            prm.sym = intern(prm.name);
            // Once one parameter has a default, those after it need one too: (a, b=1) passes and
            // (a=1, b) fails.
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
        // Pushed after the parameters, so names used in defaults are noted for the enclosing
        // macro, if there is one.
        macros_.push_back(&s);
        // Loops around the macro are hidden while its body is parsed, so loop inside it does not
        // mark them. The clear() gives the moved-from vector a defined empty state.
        auto saved_loops = std::move(loops_);
        loops_.clear();
        s.body = subparse({"endmacro"});
        loops_ = std::move(saved_loops);
        macros_.pop_back();
        next();
        // The macro's name may be repeated after endmacro; a different name fails at the block end
        // check.
        if (cur().type == Tok::Name && cur().text == s.text) next();
        expect_block_end();
    }

    void parse_call_block(Stmt& s) {
        s.kind = SK::CallBlock;
        if (is_op("(")) parse_params(s);
        std::uint32_t line = cur().line;
        s.e = parse_expression(true);
        // The outermost node has to be the call itself: f() passes, while f()|upper is a filter
        // node and fails.
        if (s.e->kind != EK::Call) syntax(line, "expected call");
        expect_block_end();
        // The body is treated like a macro's for varargs, kwargs and caller. Unlike in
        // parse_macro, loops_ stays as it is, so loop in the body marks the surrounding loop.
        macros_.push_back(&s);
        s.body = subparse({"endcall"});
        macros_.pop_back();
        next();
        expect_block_end();
    }

    void parse_filter_block(Stmt& s) {
        s.kind = SK::FilterBlock;
        s.e = parse_filter(nullptr, true);
        expect_block_end();
        s.body = subparse({"endfilter"});
        next();
        expect_block_end();
    }

    void parse_with(Stmt& s) {
        s.kind = SK::With;
        // No variables at all is accepted, but a trailing comma is not: after a comma another
        // target must follow.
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
        // Recognises ns.attr by looking at three tokens before consuming any. parse_set alone asks
        // for this form; elsewhere the dot is left over and fails in the caller.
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

    // Converts a parsed expression into names to assign. Tuples are followed recursively, so a,
    // (b, c) becomes a tuple target holding a and a nested tuple target. Other nodes, including
    // lists and constants, are refused.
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
        // Tells whether the tuple may stop here, which is what permits a comma with nothing after
        // it. The extra words matter as names, not as string literals with the same text.
        const Token& t = cur();
        if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof) return true;
        if (t.type == Tok::Op && t.text == ")") return true;
        if (t.type == Tok::Name)
            for (auto n : extra_end)
                if (t.text == n) return true;
        return false;
    }

    // The comma makes the tuple, not the parentheses: "a" returns a itself, "a," a tuple of one.
    // With simplified set the elements are primaries, as assignment targets need. An empty list of
    // elements is an error unless explicit_parens is set, which the () literal uses.
    ExprPtr parse_tuple(bool simplified, bool with_condexpr, std::initializer_list<std::string_view> extra_end,
                        bool explicit_parens = false) {
        Depth d(*this);
        std::uint32_t line = cur().line;
        std::vector<ExprPtr> args;
        bool is_tuple = false;
        for (;;) {
            if (!args.empty()) expect_op(",");
            if (tuple_end(extra_end)) break;
            args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
            if (is_op(",")) is_tuple = true;
            else break;
        }
        if (!is_tuple) {
            if (!args.empty()) return std::move(args[0]);
            if (!explicit_parens) syntax(cur().line, fmt::format("expected an expression, got '{}'", describe_token(cur())));
        }
        auto e = make(EK::Tuple, line);
        e->a = std::move(args);
        return e;
    }

    // Passing false leaves a following if unread for the caller, as the for header needs.
    ExprPtr parse_expression(bool with_condexpr) {
        Depth d(*this);
        return with_condexpr ? parse_condexpr() : parse_or();
    }

    // `x if c` nests to the left, `x if c else y if d else z` to the right: both with loops. An
    // `else` takes the rest of the expression, which is parsed into that branch in the next round.
    ExprPtr parse_condexpr() {
        ExprPtr root;
        // Points at the slot the next round fills. For "a if b else c" the first round stores a
        // Cond of a, b and null in root, then hole moves to the null slot and the second round
        // puts c there.
        ExprPtr* hole = &root;
        for (;;) {
            std::uint32_t line = cur().line;
            ExprPtr expr1 = parse_or();
            bool has_else = false;
            while (skip_name("if")) {
                ExprPtr expr2 = parse_or();
                auto e = make(EK::Cond, line);
                e->a.push_back(std::move(expr1));
                e->a.push_back(std::move(expr2));
                // Reserves the third slot; it stays null when there is no else.
                e->a.push_back(nullptr);
                expr1 = std::move(e);
                if (skip_name("else")) {
                    has_else = true;
                    break;
                }
            }
            *hole = std::move(expr1);
            if (!has_else) return root;
            // The pointer into the operand vector stays valid because nothing is added to this
            // node afterwards.
            hole = &(*hole)->a[2];
        }
    }

    ExprPtr binary(EK k, ExprPtr l, ExprPtr r, std::uint32_t line) {
        auto e = make(k, line);
        e->a.push_back(std::move(l));
        e->a.push_back(std::move(r));
        return e;
    }

    // Operands are read by the next tighter level and joined to the left: a or b or c becomes (a
    // or b) or c. The loop keeps the call stack flat for long chains, while the tree grows one
    // level deeper per operator.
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

    // Sits above the comparisons, so "not a == b" negates the whole comparison. Repeated nots
    // recurse, which is why it takes a nesting guard.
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

    // A chain becomes one node: 1 < x <= 5 gives the operands 1, x, 5 and the operators Lt, Le.
    // There is one operand more than there are operators.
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
                // Skips not; the shared next() below then skips in.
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
        // Without an operator no Compare node is built and the operand passes through unchanged.
        return cmp ? std::move(cmp) : std::move(expr);
    }

    ExprPtr bin(BinOp op, ExprPtr l, ExprPtr r, std::uint32_t line) {
        auto e = binary(EK::Bin, std::move(l), std::move(r), line);
        e->bin = op;
        return e;
    }

    // Its operands come from parse_concat, so ~ binds tighter than + and -: a ~ b + c adds c to
    // the joined text.
    ExprPtr parse_math1() {
        std::uint32_t line = cur().line;
        ExprPtr left = parse_concat();
        for (;;) {
            if (skip_op("+")) left = bin(BinOp::Add, std::move(left), parse_concat(), line);
            else if (skip_op("-")) left = bin(BinOp::Sub, std::move(left), parse_concat(), line);
            else return left;
        }
    }

    ExprPtr parse_concat() {
        std::uint32_t line = cur().line;
        ExprPtr first = parse_math2();
        if (!is_op("~")) return first;
        // Holds all parts of the chain in one flat node, so a ~ b ~ c has three operands and no
        // nesting.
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

    // Powers group to the left, unlike in Python: 2 ** 3 ** 2 is built as (2 ** 3) ** 2, which is
    // 64 and not 512. The sign belongs to the operand, so -2 ** 2 is 4.
    ExprPtr parse_pow() {
        std::uint32_t line = cur().line;
        ExprPtr left = parse_unary(true);
        while (skip_op("**")) left = bin(BinOp::Pow, std::move(left), parse_unary(true), line);
        return left;
    }

    ExprPtr parse_unary(bool with_filter) {
        Depth d(*this);
        std::uint32_t line = cur().line;
        ExprPtr node;
        if (skip_op("-")) {
            node = make(EK::Neg, line);
            // The inner call leaves filters alone, so they apply to the signed value: -x|abs
            // filters -x. Subscripts and calls are taken inside, so -x.y negates x.y.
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
        // This reference stays usable after next(), which moves the cursor and leaves the tokens
        // in place.
        const Token& t = cur();
        std::uint32_t line = t.line;
        if (t.type == Tok::Name) {
            std::string_view n = t.text;
            next();
            // Both spellings become constants here, so these words never reach the symbol table as
            // variables.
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
            if (cur().type != Tok::String) return constant(Value::str_view(first), line);
            std::string joined(first);
            while (cur().type == Tok::String) {
                joined += cur().text;
                next();
            }
            // Adjacent literals are joined into one. The text moves into the template's strings,
            // and the constant is built from that copy because the local one ends with this block.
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
            // With explicit_parens set, () is an empty tuple, while (a) is just a.
            ExprPtr e = parse_tuple(false, true, {}, true);
            expect_op(")");
            return e;
        }
        if (skip_op("[")) {
            // A trailing comma is accepted, and [] gives a node without operands.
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
            // Keys and values alternate in one vector: {x: 1, y: 2} is stored as x, 1, y, 2, so
            // its length is even.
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

    // Marks the innermost open loop and the innermost macro or call block. It goes by spelling
    // alone, so using one of these names as a plain assignment target counts as well.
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

    // Takes filters, tests and calls, but no dot or bracket: to subscript a filtered value, the
    // template must put it in parentheses first.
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
            if (cur().type == Tok::Int) {
                auto e = make(EK::GetItem, line);
                e->a.push_back(std::move(node));
                // x.0 is read as x[0]; the number is taken before the cursor moves on.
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
        // A lone slice is the result itself, with node put into the subject slot that
        // parse_subscribed left null.
        if (keys.size() == 1 && keys[0]->kind == EK::Slice) {
            keys[0]->a[0] = std::move(node);
            return std::move(keys[0]);
        }
        auto e = make(EK::GetItem, line);
        e->a.push_back(std::move(node));
        if (keys.size() == 1) {
            e->a.push_back(std::move(keys[0]));
        } else {
            // Several keys form one tuple key, so x[1, 2] looks up (1, 2).
            auto tup = make(EK::Tuple, line);
            tup->a = std::move(keys);
            e->a.push_back(std::move(tup));
        }
        return e;
    }

    // Returns a plain key, or a Slice with the fixed order subject, start, stop, step. Omitted
    // parts are null: [::2] leaves start and stop null and sets step to 2.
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

    // Appends to a node that must already hold its callee or subject in a[0], so positional
    // arguments begin at a[1].
    void parse_call_args(Expr& e) {
        expect_op("(");
        // A separate flag is needed because e.a is not empty even before the first argument.
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            if (is_op("*") || is_op("**")) syntax(cur().line, "star arguments are not supported");
            // A name followed by a single "=" is a keyword argument; "==" has different text and
            // is parsed as an expression.
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
                std::string_view key = cur().text;
                next();
                next();
                e.kw.emplace_back(key, parse_expression(true));
            } else {
                // Tested per positional argument, so f(a, k=1) passes and f(k=1, a) fails.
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
            // Spans from the first name to the end of the latest part, dots included. This relies
            // on the token texts being views into one source buffer.
            n = std::string_view(begin, static_cast<std::size_t>(part.data() + part.size() - begin));
        }
        return n;
    }

    // Each filter wraps the one before it, so x|a|b is b applied to a applied to x. start_inline
    // means that the first filter name comes without a bar to skip, as in filter blocks and set
    // blocks.
    ExprPtr parse_filter(ExprPtr node, bool start_inline) {
        while (is_op("|") || start_inline) {
            if (!start_inline) next();
            start_inline = false;
            std::uint32_t line = cur().line;
            auto e = make(EK::Filter, line);
            e->name = dotted_name();
            // Looked up while parsing, so an unknown filter fails even in a branch that would
            // never be rendered.
            e->filter = find_filter(e->name);
            if (!e->filter) syntax(line, fmt::format("no filter named '{}'", e->name));
            e->a.push_back(std::move(node));
            if (is_op("(")) parse_call_args(*e);
            node = std::move(e);
        }
        return node;
    }

    ExprPtr parse_test(ExprPtr node) {
        std::uint32_t line = cur().line;
        next();  // 'is'
        auto e = make(EK::Test, line);
        // Handles "x is not name" with a flag on the test, so no separate Not node is built.
        e->negate = skip_name("not");
        e->name = dotted_name();
        e->test = find_test(e->name);
        if (!e->test) syntax(line, fmt::format("no test named '{}'", e->name));
        e->a.push_back(std::move(node));
        const Token& t = cur();
        // Arguments come in parentheses, or as one bare value as in "x is divisibleby 3". The
        // words else, or and and are excluded below, so "x is defined and y" goes on as a logical
        // expression.
        if (is_op("(")) {
            parse_call_args(*e);
        } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Int || t.type == Tok::Float ||
                    is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) syntax(t.line, "you cannot chain multiple tests with is");
            // Reads a primary with its subscripts and calls, but no operators: in "x is
            // divisibleby 3 + 1" the argument is 3.
            ExprPtr arg = parse_primary();
            e->a.push_back(parse_postfix(std::move(arg)));
        }
        return e;
    }

    // Receives the symbols and the joined strings while parsing, so it must outlive the parser.
    CompiledTemplate& t_;
    // Not changed after construction, which keeps the references returned by cur() valid.
    std::vector<Token> toks_;
    std::size_t p_ = 0;
    int depth_ = 0;
    // Open for statements, innermost last; the pointers do not own them.
    std::vector<Stmt*> loops_;
    // Open macros and call blocks, innermost last, also without ownership.
    std::vector<Stmt*> macros_;
};

}  // namespace

// Frees the tree with a worklist on the heap. A long a + b + c chain nests one level per operator
// without hitting the nesting limit, and destroying it recursively could exhaust the call stack.
Expr::~Expr() {
    std::vector<ExprPtr> pending;
    // Null operands, such as a missing else or slice bound, are skipped, so pending holds real
    // nodes.
    const auto take_operands = [&pending](Expr& e) {
        for (auto& x : e.a)
            if (x) pending.push_back(std::move(x));
        for (auto& kv : e.kw)
            if (kv.second) pending.push_back(std::move(kv.second));
    };
    take_operands(*this);
    // For (a + b) + c the list starts with a + b and c. c is freed first, then a + b hands over a
    // and b before it is destroyed itself, so destructor calls nest just one deep.
    while (!pending.empty()) {
        ExprPtr e = std::move(pending.back());
        pending.pop_back();
        take_operands(*e);
    }  // each node dies with its operands already taken
}

void parse_template(CompiledTemplate& t) {
    std::string_view src = t.source;
    // One line ending at the very end is dropped, as keep_trailing_newline=False does.
    if (src.ends_with("\r\n")) src.remove_suffix(2);
    else if (src.ends_with('\n') || src.ends_with('\r')) src.remove_suffix(1);
    auto toks = lex(t, src);
    Parser parser(t, std::move(toks));
    // Assigned after the whole parse has succeeded; a syntax error leaves the previous body in
    // place.
    t.body = parser.parse();
    // Unlike intern, it adds nothing: -1 means that the symbol table has no such name. It has to
    // run after parsing, which fills the table.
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

}  // namespace corvane::tmpl
