// Reading PDF content streams: a tokenizer for the content syntax (operands, operators, inline
// images) and the Unicode mapping of fonts (ToUnicode CMaps, simple encodings, glyph names).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::loaders::pdf {

struct Operand;
using OperandList = std::vector<Operand>;
struct Name {
    std::string text;
};
struct Bytes {
    std::string data;
};
struct Operand {
    std::variant<double, Name, Bytes, OperandList, std::monostate> value;  // monostate: dict, bool, null
};

// Calls on_op(operator, operands) for each operator of `content`; inline images are skipped.
// Returns false when the content cannot be tokenized (an unterminated string or array, …).
template <class F>
bool for_each_operator(std::string_view content, F&& on_op);

class Tokenizer {
public:
    explicit Tokenizer(std::string_view s) : s_(s) {}
    enum class Kind { End, Operand, Operator, ArrayEnd, DictEnd, Error };
    // The next item: an operand (in `operand`), an operator keyword (in `keyword`), or the end.
    Kind next(Operand& operand, std::string& keyword);
    // Skips inline image data after "ID" up to and including "EI".
    bool skip_inline_image();

private:
    void skip_space();
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// The map from character codes (of 1 to 4 bytes) to Unicode text of one font. Entries are kept as
// ranges of codes and a range's texts are made on lookup: one bfrange line covers up to 65,536
// codes, so storing each code's text would let a 1 KB CMap take gigabytes. A later entry replaces
// what it overlaps of earlier ones, as if every code had been stored one by one.
class CodeMap {
public:
    // A ToUnicode CMap's codespace ranges, bfchar and bfrange entries.
    void read_cmap(std::string_view cmap);
    // The text for a code of `len` bytes, if mapped.
    std::optional<std::string> find(std::uint32_t code, int len) const;
    void set(std::uint32_t code, int len, std::string text);
    bool empty() const { return segments_.empty(); }
    // Code lengths declared by codespace ranges (empty when none).
    const std::vector<int>& code_lengths() const { return lengths_; }

private:
    // Codes from the key's code to `last` (one length): either all mapped to texts_[text], or,
    // when `counting`, to the UTF-16BE destination texts_[text] whose last unit counts up by one
    // per code from `base`.
    struct Segment {
        std::uint32_t last;
        std::uint32_t base;
        std::size_t text;
        bool counting;
    };
    static std::uint64_t key(std::uint32_t code, int len) { return (std::uint64_t(len) << 32) | code; }
    void paint(std::uint32_t first, int len, Segment segment);
    std::map<std::uint64_t, Segment> segments_;  // by the key of each segment's first code
    std::vector<std::string> texts_;
    std::vector<int> lengths_;
};

// Unicode text for a glyph name ("A", "eacute", "uni00E9", "u1F600"), or nothing.
std::optional<std::string> glyph_text(std::string_view name);
// The 256 glyph names' texts of a base encoding ("StandardEncoding", "WinAnsiEncoding",
// "MacRomanEncoding", "PDFDocEncoding"); empty strings where a code has no glyph.
const std::vector<std::string>& base_encoding(std::string_view name);

}  // namespace corvane::loaders::pdf

#include "loaders/pdf_content_impl.hpp"
