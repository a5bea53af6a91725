#include "splitters/token.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>

#include "core/utf8.hpp"
#include "splitters/chunks.hpp"
#include "tokenizers/token_count.hpp"

namespace corvane::splitters {
namespace {

// Letters and digits for the word-boundary rule: ASCII ones, Unicode alphabetic characters from
// U+00AA and Unicode numeric ones from U+00B2. The underscore is not one.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    return c >= 0xB2 && u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Byte offset just past the first `chars` characters of `s`.
std::size_t offset_of_chars(std::string_view s, std::size_t chars) {
    std::size_t pos = 0;
    while (chars > 0 && pos < s.size()) {
        core::utf8_next(s, pos);
        --chars;
    }
    return pos;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Start of the character that ends at `end`.
std::size_t char_start_before(std::string_view s, std::size_t end) {
    std::size_t p = end - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    return p;
}

}  // namespace

TokenTextSplitter::TokenTextSplitter(std::size_t chunk_size, std::size_t chunk_overlap, std::string model)
    : model_(std::move(model)),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)),
      chunk_overlap_(std::min(chunk_overlap, std::max<std::size_t>(chunk_size, 1) - 1)) {}

std::vector<std::string> TokenTextSplitter::split_text(std::string_view text) const {
    std::vector<std::string> out;
    // Counting the whole rest at every step would be quadratic; the suffix counter answers each
    // rest's count from one pass over the text.
    const tokenizers::SuffixTokenCounter suffix(model_, text);
    std::string_view rest = text;
    std::size_t rest_chars = count_chars(rest);
    while (!rest.empty()) {
        const std::uint64_t total = suffix.count_from(static_cast<std::size_t>(rest.data() - text.data()));
        if (total <= chunk_size_) {
            out.emplace_back(rest);
            break;
        }
        const std::size_t n = rest_chars;
        double estimate = std::floor(static_cast<double>(n) / static_cast<double>(total) * static_cast<double>(chunk_size_));
        std::size_t w = std::clamp<std::size_t>(estimate < 1 ? 1 : static_cast<std::size_t>(estimate), 1, n);
        std::size_t cut = offset_of_chars(rest, w);
        std::uint64_t m = tokenizers::count_tokens(model_, rest.substr(0, cut));
        bool single = false;
        while (m > chunk_size_) {
            const double shrunk = std::floor(static_cast<double>(chunk_size_) / static_cast<double>(m) * static_cast<double>(w));
            w = std::min(w - 1, static_cast<std::size_t>(shrunk));
            if (w == 0) {
                // Not one character fits: it becomes a chunk of its own instead of ending the split.
                cut = offset_of_chars(rest, 1);
                single = true;
                break;
            }
            cut = offset_of_chars(rest, w);
            m = tokenizers::count_tokens(model_, rest.substr(0, cut));
        }
        if (!single) {
            // Prefer to end after a space or punctuation among the last 33 characters.
            std::size_t p = cut;
            std::size_t last_start = char_start_before(rest, p);
            std::size_t q = last_start;
            char32_t last = core::utf8_next(rest, q);
            if (is_word_char(last)) {
                for (int seen = 0; seen < 33 && p > 0; ++seen) {
                    const std::size_t s = char_start_before(rest, p);
                    if (s == 0) break;  // the first character of the rest never counts
                    std::size_t r = s;
                    if (!is_word_char(core::utf8_next(rest, r))) {
                        cut = p;
                        break;
                    }
                    p = s;
                }
            }
        }
        out.emplace_back(rest.substr(0, cut));
        std::size_t next = cut;
        if (chunk_overlap_ != 0 && chunk_overlap_ < cut) next = boundary_at_or_after(rest, cut - chunk_overlap_);
        if (next >= rest.size()) break;
        rest_chars -= count_chars(rest.substr(0, next));
        rest.remove_prefix(next);
    }
    return out;
}

std::vector<core::Document> TokenTextSplitter::split_documents(std::span<const core::Document> documents) const {
    return split_documents_parallel(documents,
                                    [this](const core::Document& d) { return chunk_documents(d, split_text(d.content)); });
}

}  // namespace corvane::splitters
