/*
 * Turns PDF bytes into page text by interpreting the drawing operators of each page.
 * load_pdf_bytes opens the file with qpdf, checks the depth of the page tree before asking for the
 * page list, and calls page_text for each page. That decodes the content streams, and a PageText
 * walks them, tracking matrices and fonts so that the distance between shown strings decides on
 * spaces and line breaks. One FileBudget and one InheritedResources serve all pages of a file in
 * turn. A page that fails becomes an empty entry; an error in opening the file or listing its
 * pages fails the whole load.
 */
#include "loaders/pdf.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "loaders/limits.hpp"
#include "loaders/pdf_content.hpp"

namespace corvane::loaders {
namespace {

using pdf::Bytes;
using pdf::Name;
using pdf::Operand;
using pdf::OperandList;

struct TooLarge : std::runtime_error {
    TooLarge() : std::runtime_error("content too large") {}
};

// Collects stream data, refusing more than a budget shared by a page's streams.
class CappedBuffer final : public Pipeline {
public:
    // A null next pipeline makes this the end of the chain. Both references are kept, so the
    // string and the budget must outlive the buffer.
    CappedBuffer(std::string& out, std::size_t& budget) : Pipeline("corvane page content", nullptr), out_(out), budget_(budget) {}
    void write(unsigned char const* data, size_t len) override {
        // Tested before the subtraction, because an unsigned budget would wrap round to a huge
        // allowance. With 10 bytes left, a chunk of 12 is refused whole and the 10 stay.
        if (len > budget_) throw TooLarge();
        budget_ -= len;
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}

private:
    std::string& out_;
    std::size_t& budget_;
};

// A stream's decoded data, or nothing when a filter fails or the budget runs out.
std::optional<std::string> stream_data(QPDFObjectHandle stream, std::size_t& budget) {
    std::string out;
    try {
        CappedBuffer sink(out, budget);
        bool attempted = false;
        // Asks qpdf to undo every filter it can, lossy ones included. Bytes written before a
        // failure stay charged to the budget, though the partial data is thrown away.
        if (!stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_all, true, false)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}

// A PDF matrix for row vectors: x' = a*x + c*y + e and y' = b*x + d*y + f. p.times(q) therefore
// applies p first: translate(10, 0) times a doubling matrix moves by 20, the other way round by
// 10.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // this × m
    Matrix times(const Matrix& m) const {
        return {a * m.a + b * m.c, a * m.b + b * m.d, c * m.a + d * m.c, c * m.b + d * m.d,
                e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
    }
    // The square root of the area factor, so one number stands for both axes: a = 2 and d = 8 give
    // 4, and a pure rotation gives 1.
    double scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
};

Matrix translate(double x, double y) { return {1, 0, 0, 1, x, y}; }

// What show needs to turn codes into text and widths. The defaults are what a missing font gets:
// no text for its codes, and a width of 500 for each.
struct Font {
    bool two_byte = false;
    pdf::CodeMap to_unicode;
    std::vector<std::string> simple;                 // code → text, for single-byte fonts
    std::map<std::uint32_t, double> widths;          // glyph widths in 1/1000 of text space
    double default_width = 500;
    std::vector<int> code_lengths{1};
};

double number(QPDFObjectHandle h, double fallback) {
    return h.isNumber() ? h.getNumericValue() : fallback;
}

std::shared_ptr<Font> load_font(QPDFObjectHandle font) {
    auto f = std::make_shared<Font>();
    if (!font.isDictionary()) return f;
    const std::string subtype = font.getKey("/Subtype").isName() ? font.getKey("/Subtype").getName() : "";
    if (QPDFObjectHandle tu = font.getKey("/ToUnicode"); tu.isStream()) {
        // A budget of its own, so the map is not charged to the page. If it cannot be decoded the
        // map stays empty: a simple font then takes its text from the encoding, while a Type0 font
        // yields none.
        std::size_t budget = kMaxToUnicodeBytes;
        if (auto data = stream_data(tu, budget)) f->to_unicode.read_cmap(*data);
    }
    if (subtype == "/Type0") {
        f->two_byte = true;
        f->code_lengths = f->to_unicode.code_lengths().empty() ? std::vector<int>{2} : f->to_unicode.code_lengths();
        QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
        if (descendants.isArray() && descendants.getArrayNItems() > 0) {
            QPDFObjectHandle cid = descendants.getArrayItem(0);
            if (cid.isDictionary()) {
                f->default_width = number(cid.getKey("/DW"), 1000);
                QPDFObjectHandle w = cid.getKey("/W");
                if (w.isArray()) {
                    const int n = w.getArrayNItems();
                    // /W mixes two forms: a start code with a list of widths, and a first code,
                    // last code and shared width. [3 [500 600] 10 12 250] gives 500 to code 3, 600
                    // to 4 and 250 to 10, 11 and 12. An entry of another shape ends the reading,
                    // and the widths found so far are kept.
                    for (int i = 0; i + 1 < n && f->widths.size() < 65536;) {
                        QPDFObjectHandle first = w.getArrayItem(i), second = w.getArrayItem(i + 1);
                        if (!first.isNumber()) break;
                        const auto start = static_cast<std::uint32_t>(first.getNumericValue());
                        if (second.isArray()) {
                            const int m = second.getArrayNItems();
                            for (int k = 0; k < m; ++k) f->widths[start + static_cast<std::uint32_t>(k)] = number(second.getArrayItem(k), f->default_width);
                            i += 2;
                        } else if (i + 2 < n && second.isNumber()) {
                            const auto end = static_cast<std::uint32_t>(second.getNumericValue());
                            const double width = number(w.getArrayItem(i + 2), f->default_width);
                            // The second test bounds a wide range and also ends the loop when end
                            // is the largest 32-bit value, where c <= end holds for every c: 0 to
                            // 4294967295 fills codes 0 to 65535 only.
                            for (std::uint32_t c = start; c <= end && c - start < 65536; ++c) f->widths[c] = width;
                            i += 3;
                        } else {
                            break;
                        }
                    }
                }
            }
        }
        return f;
    }
    // Simple font: base encoding, then /Differences, then glyph names.
    std::string base = "StandardEncoding";
    if (subtype == "/TrueType") base = "WinAnsiEncoding";
    QPDFObjectHandle enc = font.getKey("/Encoding");
    QPDFObjectHandle differences;
    if (enc.isName()) {
        base = enc.getName().substr(1);
    } else if (enc.isDictionary()) {
        if (enc.getKey("/BaseEncoding").isName()) base = enc.getKey("/BaseEncoding").getName().substr(1);
        differences = enc.getKey("/Differences");
    }
    f->simple = pdf::base_encoding(base);
    if (differences.isArray()) {
        // A number in /Differences sets the code, and each name after it takes the next one: [65
        // /B /C] puts B at 65 and C at 66.
        int code = 0;
        const int n = differences.getArrayNItems();
        for (int i = 0; i < n; ++i) {
            QPDFObjectHandle item = differences.getArrayItem(i);
            if (item.isNumber()) {
                code = static_cast<int>(item.getNumericValue());
            } else if (item.isName()) {
                // base_encoding must therefore give a table of at least 256 entries. A name
                // outside the range is passed over but still counted, so the codes of later names
                // stay in step.
                if (code >= 0 && code < 256) {
                    auto text = pdf::glyph_text(item.getName().substr(1));
                    f->simple[static_cast<std::size_t>(code)] = text ? *text : std::string();  // unmapped: dropped
                }
                ++code;
            }
        }
    }
    const std::string base_font = font.getKey("/BaseFont").isName() ? font.getKey("/BaseFont").getName() : "";
    // A substring match, so a subset name such as /ABCDEF+Courier-Bold counts too. A numeric
    // /MissingWidth below takes precedence.
    f->default_width = base_font.find("Courier") != std::string::npos ? 600 : 500;
    if (QPDFObjectHandle desc = font.getKey("/FontDescriptor"); desc.isDictionary())
        f->default_width = number(desc.getKey("/MissingWidth"), f->default_width);
    QPDFObjectHandle widths = font.getKey("/Widths");
    if (widths.isArray()) {
        const int first = static_cast<int>(number(font.getKey("/FirstChar"), 0));
        const int n = std::min(widths.getArrayNItems(), 256);
        for (int i = 0; i < n; ++i) {
            const double w = number(widths.getArrayItem(i), 0);
            // Zero, negative or non-numeric widths are left out, so the lookup in show falls back
            // to default_width. With /FirstChar 32, widths [250 0 400] give 250 to code 32 and 400
            // to 34, while 33 uses the default.
            if (w > 0) f->widths[static_cast<std::uint32_t>(first + i)] = w;
        }
    }
    return f;
}

struct State {
    Matrix ctm;
    std::shared_ptr<Font> font;
    double font_size = 0, char_spacing = 0, word_spacing = 0, h_scale = 1, leading = 0, rise = 0;
};

// What is left of the file's budgets for the pages still to read.
struct FileBudget {
    std::size_t content = kMaxFileContent;
    std::uint64_t work = kMaxFileWork;
    std::size_t text = kMaxFileText;
};

// Walks a page's content, writing its text with line and word breaks.
class PageText {
public:
    // Each limit starts at the page's cap or at what the file has left, whichever is lower, so
    // late pages of a costly file may get little or nothing.
    explicit PageText(FileBudget& file)
        : budget(std::min(kMaxPageContent, file.content)),
          work_left_(std::min(kMaxPageWork, file.work)),
          text_limit_(std::min(kMaxPageText, file.text)),
          file_(file) {}
    // The page's content and work count against the file whatever the outcome (a damaged page
    // may throw).
    ~PageText() {
        // The starting amount is worked out again here, so file_.content and file_.work must not
        // change while a PageText lives. With a page cap of 100, 250 left in the file and 30 left
        // here, 70 were used and the file keeps 180.
        file_.content -= std::min(file_.content, std::min(kMaxPageContent, file_.content) - budget);
        file_.work -= std::min(file_.work, std::min(kMaxPageWork, file_.work) - work_left_);
    }

    std::string out;
    // Once set, later operators are ignored and page_text discards the text gathered so far.
    bool failed = false;

    // Called once for the page at depth 0 and again by Do for each form drawn, all on the same
    // output text, graphics state and budgets.
    void run(const std::string& content, QPDFObjectHandle resources, int depth) {
        bool ok = pdf::for_each_operator(content, [&](std::string_view op, OperandList& args) {
            if (failed) return;
            if (!spend(1)) return;
            apply(op, args, resources, depth);
        });
        if (!ok) failed = true;
    }

    // Decoded content bytes left for this page.
    std::size_t budget;
    std::set<QPDFObjGen> forms_on_stack;

private:
    State gs_;
    // Operators and shown codes left for this page: forms drawing forms many times over would
    // otherwise take minutes on a few KB of input.
    std::uint64_t work_left_;
    std::size_t text_limit_;
    FileBudget& file_;
    // Decoded form streams of this page: a form drawn many times is decoded once (each drawing
    // still counts its bytes against `budget`).
    std::map<QPDFObjGen, std::string> forms_;
    std::vector<State> stack_;
    // tlm_ is where the current line began and tm_ where the next glyph goes. Glyphs move tm_
    // alone, and next_line starts again from tlm_.
    Matrix tm_, tlm_;
    std::map<std::string, std::shared_ptr<Font>> font_cache_;
    bool have_last_ = false;
    // End of the last shown string in device space, with its size there; emit_separator measures
    // the next string against it.
    double last_x_ = 0, last_y_ = 0, last_size_ = 0;
    bool pending_space_ = false;

    bool spend(std::uint64_t units) {
        if (units > work_left_) {
            work_left_ = 0;
            failed = true;
            return false;
        }
        work_left_ -= units;
        return true;
    }

    // A missing, non-numeric or non-finite operand counts as 0, so an operand never brings a NaN
    // into the matrices.
    static double num(const OperandList& args, std::size_t i) {
        if (i >= args.size()) return 0;
        const double* v = std::get_if<double>(&args[i].value);
        return v && std::isfinite(*v) ? *v : 0;
    }

    void set_font(QPDFObjectHandle resources, const std::string& name) {
        const std::string key = fmt::format("{}:{}", resources.isIndirect() ? resources.getObjGen().unparse(' ') : "", name);
        auto it = font_cache_.find(key);
        if (it == font_cache_.end()) {
            QPDFObjectHandle fonts = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle();
            QPDFObjectHandle font = fonts.isDictionary() ? fonts.getKey("/" + name) : QPDFObjectHandle();
            // A font that is not found still gets an entry, holding the defaults of Font, so later
            // uses of the name skip the lookup.
            it = font_cache_.emplace(key, load_font(font)).first;
        }
        gs_.font = it->second;
    }

    // The decoded content of a form, its bytes charged to the page's budget at every drawing.
    const std::string* form_content(QPDFObjectHandle form, QPDFObjGen id) {
        auto it = forms_.find(id);
        if (it == forms_.end()) {
            auto data = stream_data(form, budget);
            if (!data) return nullptr;
            // stream_data has already charged the first drawing. Map nodes do not move, so the
            // pointer stays good while forms drawn inside this one are added.
            return &forms_.emplace(id, std::move(*data)).first->second;
        }
        if (it->second.size() > budget) return nullptr;
        budget -= it->second.size();
        return &it->second;
    }

    Matrix text_to_device() const { return tm_.times(gs_.ctm); }

    // Judges breaks by distance in device units. With both strings at size 10, a vertical move
    // above 5 starts a new line; on the same line a gap above 1.5, or a jump back of more than 20,
    // puts in a space unless the text already ends in white space.
    void emit_separator(double x, double y, double size) {
        if (!have_last_ || out.empty()) return;
        const char prev = out.back();
        const bool prev_space = prev == ' ' || prev == '\n' || prev == '\t';
        if (std::fabs(y - last_y_) > 0.5 * std::max(size, last_size_)) {
            if (prev != '\n') out.push_back('\n');
        } else if ((x - last_x_ > 0.15 * size || x < last_x_ - 2 * size) && !prev_space) {
            out.push_back(' ');
        }
    }

    void show(const std::string& bytes) {
        if (!gs_.font) return;
        const Font& f = *gs_.font;
        const Matrix start = text_to_device();
        const double size = std::fabs(gs_.font_size) * start.scale();
        bool first = true;
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (!spend(1)) return;
            std::uint32_t code = 0;
            int len = 1;
            std::optional<std::string> mapped;
            const std::string* text = nullptr;
            if (f.two_byte) {
                // The shortest declared code length whose code is mapped, else the first length.
                len = 0;
                for (int l : f.code_lengths) {
                    if (i + static_cast<std::size_t>(l) > bytes.size()) continue;
                    std::uint32_t c = 0;
                    for (int k = 0; k < l; ++k) c = (c << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
                    if (auto t = f.to_unicode.find(c, l)) {
                        code = c, len = l, mapped = std::move(t), text = &*mapped;
                        break;
                    }
                    if (len == 0) code = c, len = l;
                }
                // Too few bytes remain for any declared length. Taking them all as one code
                // without text keeps i moving; with a length of 0 the loop would go round until
                // the work ran out.
                if (len == 0) len = static_cast<int>(bytes.size() - i);
            } else {
                code = static_cast<unsigned char>(bytes[i]);
                // The font's own character map wins over its encoding. A code found in neither
                // adds no text but still moves the position.
                if ((mapped = f.to_unicode.find(code, 1))) text = &*mapped;
                if (!text && !f.simple.empty() && !f.simple[code].empty()) text = &f.simple[code];
            }
            const Matrix at = text_to_device();
            if (first || pending_space_) {
                // The start of a string is measured against the end of the last one; between the
                // glyphs of one string no separator is looked for.
                if (first) emit_separator(at.e, at.f, size);
                if (pending_space_ && !out.empty() && out.back() != ' ' && out.back() != '\n' && !(text && text->starts_with(' ')))
                    out.push_back(' ');
                pending_space_ = false;
                first = false;
            }
            if (text) {
                if (out.size() + text->size() > text_limit_) {
                    failed = true;
                    return;
                }
                out += *text;
            }
            auto w = f.widths.find(code);
            const double width = w != f.widths.end() ? w->second : f.default_width;
            // Widths are in thousandths of the font size: width 500 at size 12 with character
            // spacing 1 gives 6 + 1 = 7, which h_scale then stretches.
            double advance = (width / 1000.0 * gs_.font_size + gs_.char_spacing) * gs_.h_scale;
            // Word spacing belongs to the single-byte code 32, not to a code of the same value in
            // a Type0 font.
            if (!f.two_byte && code == 32) advance += gs_.word_spacing * gs_.h_scale;
            // The step is in text space, so it goes on the left, where the text matrix still
            // scales and turns it.
            tm_ = translate(advance, 0).times(tm_);
            i += static_cast<std::size_t>(len);
        }
        const Matrix end = text_to_device();
        have_last_ = true;
        last_x_ = end.e;
        last_y_ = end.f;
        last_size_ = size;
    }

    void next_line(double tx, double ty) {
        tlm_ = translate(tx, ty).times(tlm_);
        tm_ = tlm_;
    }

    void apply(std::string_view op, OperandList& args, QPDFObjectHandle resources, int depth) {
        if (op == "q") {
            if (stack_.size() < 256) stack_.push_back(gs_);
        } else if (op == "Q") {
            if (!stack_.empty()) {
                gs_ = stack_.back();
                stack_.pop_back();
            }
        } else if (op == "cm") {
            // The new matrix is applied before the current one, so cm works inside the coordinates
            // already set up.
            gs_.ctm = Matrix{num(args, 0), num(args, 1), num(args, 2), num(args, 3), num(args, 4), num(args, 5)}.times(gs_.ctm);
        } else if (op == "BT") {
            tm_ = tlm_ = Matrix{};
        } else if (op == "Tf") {
            if (!args.empty())
                if (const Name* n = std::get_if<Name>(&args[0].value)) set_font(resources, n->text);
            gs_.font_size = num(args, 1);
        } else if (op == "Tc") {
            gs_.char_spacing = num(args, 0);
        } else if (op == "Tw") {
            gs_.word_spacing = num(args, 0);
        } else if (op == "Tz") {
            gs_.h_scale = num(args, 0) / 100.0;
        } else if (op == "TL") {
            gs_.leading = num(args, 0);
        } else if (op == "Ts") {
            gs_.rise = num(args, 0);
        } else if (op == "Td") {
            next_line(num(args, 0), num(args, 1));
        } else if (op == "TD") {
            // "0 -14 TD" sets a leading of 14, so a following T* moves down by 14 again.
            gs_.leading = -num(args, 1);
            next_line(num(args, 0), num(args, 1));
        } else if (op == "Tm") {
            tm_ = tlm_ = Matrix{num(args, 0), num(args, 1), num(args, 2), num(args, 3), num(args, 4), num(args, 5)};
        } else if (op == "T*") {
            next_line(0, -gs_.leading);
        } else if (op == "Tj") {
            if (!args.empty())
                if (const Bytes* s = std::get_if<Bytes>(&args[0].value)) show(s->data);
        } else if (op == "'" || op == "\"") {
            // This operator takes word spacing, character spacing and the string, and the spacings
            // must be in place before show runs. args.back() below is the string for both quote
            // operators.
            if (op == "\"" && args.size() >= 3) {
                gs_.word_spacing = num(args, 0);
                gs_.char_spacing = num(args, 1);
            }
            next_line(0, -gs_.leading);
            if (!args.empty())
                if (const Bytes* s = std::get_if<Bytes>(&args.back().value)) show(s->data);
        } else if (op == "TJ") {
            if (args.empty()) return;
            const OperandList* items = std::get_if<OperandList>(&args[0].value);
            if (!items) return;
            for (const Operand& item : *items) {
                if (const Bytes* s = std::get_if<Bytes>(&item.value)) {
                    show(s->data);
                } else if (const double* n = std::get_if<double>(&item.value)) {
                    // Thousandths of the font size, subtracted: -250 at size 12 moves right by 3.
                    // That shift also passes the mark of 200 below and asks for a space, while a
                    // kern of -50 does not.
                    const double shift = -*n / 1000.0 * gs_.font_size * gs_.h_scale;
                    tm_ = translate(shift, 0).times(tm_);
                    // A gap of a fifth of the font size or more separates words.
                    if (-*n >= 200) pending_space_ = true;
                    const Matrix end = text_to_device();
                    // Moving last_x_ along keeps emit_separator from measuring this shift as a
                    // gap; pending_space_ alone decides on it.
                    last_x_ = end.e;
                }
            }
        } else if (op == "Do") {
            if (args.empty() || depth >= kMaxFormDepth) return;
            const Name* n = std::get_if<Name>(&args[0].value);
            if (!n || !resources.isDictionary()) return;
            QPDFObjectHandle xobjects = resources.getKey("/XObject");
            if (!xobjects.isDictionary()) return;
            QPDFObjectHandle form = xobjects.getKey("/" + n->text);
            if (!form.isStream()) return;
            QPDFObjectHandle dict = form.getDict();
            if (!dict.getKey("/Subtype").isNameAndEquals("/Form")) return;
            const QPDFObjGen id = form.getObjGen();
            if (forms_on_stack.count(id)) return;  // a form that draws itself
            // A flat charge per drawing, so that even an empty form costs something each time.
            if (!spend(kFormDrawWork)) return;
            const std::string* data = form_content(form, id);
            if (!data) {
                failed = true;
                return;
            }
            forms_on_stack.insert(id);
            // The form's changes to the state and the text matrices are undone after it has run.
            // If run throws they are not, but the exception then ends this page in load_pdf_bytes.
            const State saved = gs_;
            const Matrix saved_tm = tm_, saved_tlm = tlm_;
            QPDFObjectHandle m = dict.getKey("/Matrix");
            if (m.isArray() && m.getArrayNItems() == 6) {
                Matrix fm{number(m.getArrayItem(0), 1), number(m.getArrayItem(1), 0), number(m.getArrayItem(2), 0),
                          number(m.getArrayItem(3), 1), number(m.getArrayItem(4), 0), number(m.getArrayItem(5), 0)};
                gs_.ctm = fm.times(gs_.ctm);
            }
            QPDFObjectHandle form_resources = dict.getKey("/Resources");
            // A form without its own resources looks its names up in those of whatever draws it.
            run(*data, form_resources.isDictionary() ? form_resources : resources, depth + 1);
            gs_ = saved;
            tm_ = saved_tm;
            tlm_ = saved_tlm;
            forms_on_stack.erase(id);
        }
    }
};

// The library lists the pages by recursing down /Kids from the top node (reached by climbing
// /Parent links from the catalog's /Pages), with no bound on the depth. The same walk is made here
// first, with a stack of its own, in the same order and stopping at the same revisit, so that a tree
// too deep for that recursion is refused before it runs.
bool page_tree_too_deep(QPDF& pdf) {
    QPDFObjectHandle top = pdf.getRoot().getKey("/Pages");
    std::set<QPDFObjGen> climbed;
    while (top.isDictionary() && top.hasKey("/Parent")) {
        if (top.isIndirect() && !climbed.insert(top.getObjGen()).second) break;
        top = top.getKey("/Parent");
    }
    if (!top.isDictionary() || !top.hasKey("/Kids")) return false;  // the library reports this itself
    struct Node {
        QPDFObjectHandle kids;
        int next;
        int count;
    };
    std::vector<Node> stack;
    std::set<QPDFObjGen> visited;
    // False on a node met before: the library stops there with its loop error.
    const auto enter = [&](QPDFObjectHandle node) {
        if (node.isIndirect() && !visited.insert(node.getObjGen()).second) return false;
        QPDFObjectHandle kids = node.getKey("/Kids");
        stack.push_back({kids, 0, kids.isArray() ? kids.getArrayNItems() : 0});
        return true;
    };
    enter(top);
    while (!stack.empty()) {
        Node& node = stack.back();
        if (node.next >= node.count) {
            stack.pop_back();
            continue;
        }
        // next moves on before the descent, so coming back to this node continues with the
        // following kid. enter may reallocate the stack, after which node must not be used.
        QPDFObjectHandle kid = node.kids.getArrayItem(node.next++);
        if (!kid.isDictionary() || !kid.hasKey("/Kids")) continue;  // a page
        // The stack holds the kid's ancestors, so a kid with /Kids is refused once
        // kMaxPageTreeDepth nodes are open above it.
        if (stack.size() >= kMaxPageTreeDepth) return true;
        if (!enter(kid)) return false;
    }
    return false;
}

// A page's /Resources, inherited through /Parent links as the library's attribute lookup finds
// them, the climb bounded by the tree depth limit: a page whose nearest /Resources lie more than
// kMaxPageTreeDepth links up has none. What each climb learns about a node is kept, so that pages
// under one long chain climb it once, and kept only as far as it was learnt, so that a page's
// answer never depends on the pages read before it.
class InheritedResources {
public:
    QPDFObjectHandle of(QPDFObjectHandle page) {
        QPDFObjectHandle found = page.getKey("/Resources");
        if (!found.isNull()) return found;
        End end = End::Cut;
        QPDFObjectHandle node = page;
        std::size_t step = 0;  // links climbed from the page to `node`
        std::set<QPDFObjGen> seen;
        if (page.isIndirect()) seen.insert(page.getObjGen());
        std::vector<std::pair<QPDFObjGen, std::size_t>> climbed;  // a node met, and its step
        while (true) {
            if (!node.hasKey("/Parent")) {
                end = End::None;
                break;
            }
            if (step >= kMaxPageTreeDepth) break;
            node = node.getKey("/Parent");
            ++step;
            if (node.isIndirect()) {
                const QPDFObjGen id = node.getObjGen();
                if (!seen.insert(id).second) {  // a loop of parents, none of them with resources
                    end = End::None;
                    break;
                }
                // The step lets the loop at the end store a distance for each node: one met at
                // step 2, with resources found at step 5, is recorded as 3 links away.
                climbed.emplace_back(id, step);
                if (auto at = known_.find(id); at != known_.end()) {
                    const Known k = at->second;
                    if (k.end == End::Cut) {  // none within k.steps links: go on from the last one seen
                        // Nothing above this node was looked at before, so the climb goes on from
                        // the node itself.
                        if (k.steps == 0) continue;
                        node = k.last;
                        step += k.steps;
                        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
                            end = End::None;
                            break;
                        }
                        continue;
                    }
                    end = k.end;
                    found = k.resources;
                    step += k.steps;
                    break;
                }
            }
            found = node.getKey("/Resources");
            if (!found.isNull()) {
                end = End::Found;
                break;
            }
        }
        // `step` is now where the climb ended: the node holding `found`, or the last one looked at.
        for (const auto& [id, at] : climbed)
            known_.insert_or_assign(id, Known{end, end == End::Found ? found : QPDFObjectHandle(), step - at, node});
        // A remembered distance can carry step over the limit: 3 links to a known node whose
        // resources lie 9 further up make 12, which a limit of 10 refuses just as it would in a
        // climb made link by link.
        return end == End::Found && step <= kMaxPageTreeDepth ? found : QPDFObjectHandle::newNull();
    }

private:
    // Found: `resources` lie `steps` links above the node. None: no node above it holds any. Cut:
    // none of the `steps` links above it does, `last` being the highest of them; beyond, unknown.
    enum class End { Found, None, Cut };
    struct Known {
        End end;
        QPDFObjectHandle resources;
        std::size_t steps;
        QPDFObjectHandle last;
    };
    std::map<QPDFObjGen, Known> known_;
};

// The text of one page, or nothing when its content cannot be decoded or tokenized.
std::optional<std::string> page_text(QPDFPageObjectHelper& page, FileBudget& file, InheritedResources& inherited) {
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    std::vector<QPDFObjectHandle> streams;
    if (contents.isStream()) {
        streams.push_back(contents);
    } else if (contents.isArray()) {
        for (int i = 0; i < contents.getArrayNItems(); ++i)
            if (contents.getArrayItem(i).isStream()) streams.push_back(contents.getArrayItem(i));
    }
    // Made before decoding, as its budget pays for the streams; on an early return its destructor
    // still charges the file.
    PageText text(file);
    std::string content;
    for (auto& s : streams) {
        auto data = stream_data(s, text.budget);
        // A stream that cannot be decoded fails the whole page, unlike an array entry that is no
        // stream, which is skipped. A page with no content at all gives empty text.
        if (!data) return std::nullopt;
        content += *data;
        content.push_back('\n');  // streams of one page join as if one, split between tokens
    }
    QPDFObjectHandle resources = inherited.of(page.getObjectHandle());
    text.run(content, resources, 0);
    if (text.failed) return std::nullopt;
    file.text -= std::min(file.text, text.out.size());
    return std::move(text.out);
}

}  // namespace

LoaderResult<Documents> load_pdf_bytes(std::string_view bytes, const std::string& source, bool per_page) {
    std::vector<std::optional<std::string>> pages;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // qpdf reads from the caller's buffer without copying it, which works because pdf is gone
        // before this function returns.
        pdf.processMemoryFile(source.c_str(), bytes.data(), bytes.size(), "");
        if (page_tree_too_deep(pdf))
            return std::unexpected(
                LoaderError::other(fmt::format("pdf load: page tree nested deeper than {} levels", kMaxPageTreeDepth)));
        std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(pdf).getAllPages();
        pages.reserve(all.size());
        FileBudget file;
        InheritedResources inherited;
        for (auto& page : all) {
            try {
                pages.push_back(page_text(page, file, inherited));
            } catch (const std::exception&) {
                pages.push_back(std::nullopt);  // a damaged page object fails that page only
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(LoaderError::other(fmt::format("pdf load: {}", e.what())));
    }
    Documents out;
    // No pages means no documents, in either mode.
    if (pages.empty()) return out;
    const std::size_t count = pages.size();
    if (per_page) {
        for (std::size_t i = 0; i < count; ++i) {
            core::Document d;
            d.id = fmt::format("{}#p{}", source, i + 1);
            // A failed page still gets its document, empty and flagged with decode_error, so ids
            // and page numbers match the file.
            d.content = pages[i] ? std::move(*pages[i]) : std::string();
            nlohmann::json meta = nlohmann::json::object();
            meta["source"] = source;
            meta["page"] = i + 1;
            meta["page_count"] = count;
            if (!pages[i]) meta["decode_error"] = true;
            d.metadata = std::move(meta);
            out.push_back(std::move(d));
        }
        return out;
    }
    core::Document d;
    d.id = source;
    nlohmann::json failed = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // The form feed goes in for failed pages too, which keeps page positions: a page "a", an
        // unreadable one and a page "c" give "a\f\fc".
        if (i) d.content.push_back('\f');
        if (pages[i]) d.content += *pages[i];
        else failed.push_back(i + 1);
    }
    nlohmann::json meta = nlohmann::json::object();
    meta["source"] = source;
    meta["page_count"] = count;
    if (!failed.empty()) meta["decode_errors"] = std::move(failed);
    d.metadata = std::move(meta);
    out.push_back(std::move(d));
    return out;
}

LoaderResult<Documents> load_pdf(const std::string& path, bool per_page) {
    const std::string source = path_text(path);
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(LoaderError::other(fmt::format("pdf load: {}", bytes.error().text)));
    return load_pdf_bytes(*bytes, source, per_page);
}

}  // namespace corvane::loaders
