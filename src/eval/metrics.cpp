#include "eval/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "core/json_read.hpp"
#include "core/keyed_hash.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "template/pystr.hpp"
#include "text/pii.hpp"

namespace corvane::eval {
namespace {

// A table by open addressing, at most half full, for the keys of one text (its words, its characters
// past ASCII): no node per key, and slots that follow the process's keyed hash, so that no text can
// put its keys in one run of slots. `slots` is the caller's storage, reused between tables.
template <class Key, class Value>
class ProbedTable {
public:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };

    ProbedTable(std::size_t expected, std::vector<Slot>& slots) : slots_(slots) {
        std::size_t cap = 16;
        while (cap < expected * 2) cap *= 2;
        slots_.assign(cap, Slot{});
    }
    static std::size_t hash_of(const Key& k) { return core::KeyedHash{}(k); }
    // The key's slot, or the free one where it goes (then `put` it there). `hash` is hash_of(k).
    Slot& slot(const Key& k, std::size_t hash) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].used && !(slots_[i].key == k)) i = (i + 1) & mask;
        return slots_[i];
    }
    Slot& slot(const Key& k) { return slot(k, hash_of(k)); }
    void put(Slot& s, const Key& k, Value v) {
        s = Slot{k, std::move(v), true};
        ++size_;
    }
    std::size_t size() const { return size_; }

private:
    std::vector<Slot>& slots_;
    std::size_t size_ = 0;
};

// Myers' bit-vector edit distance (Hyyrö's global form), over as many 64-bit words as `a` needs:
// O(|b| * ceil(|a| / 64)) word operations instead of |a| * |b| cells.
std::uint64_t bit_parallel(std::span<const char32_t> a, std::span<const char32_t> b) {
    const std::size_t m = a.size();
    const std::size_t words = (m + 63) / 64;
    // Row per distinct character of `a`; row 0 stays zero for characters that `a` lacks.
    std::array<std::uint32_t, 128> ascii{};
    using Rows = ProbedTable<char32_t, std::uint32_t>;
    std::vector<Rows::Slot> slots;
    Rows other(std::size_t(std::count_if(a.begin(), a.end(), [](char32_t c) { return c >= 128; })), slots);
    std::vector<std::uint64_t> peq(words);
    auto row_of = [&](char32_t c) -> std::uint32_t {
        if (c < 128) return ascii[c];
        return other.slot(c).value;  // 0 in a free slot
    };
    for (std::size_t i = 0; i < m; ++i) {
        const char32_t c = a[i];
        Rows::Slot* s = c < 128 ? nullptr : &other.slot(c);
        std::uint32_t r = s ? s->value : ascii[c];
        if (r == 0) {
            r = std::uint32_t(peq.size() / words);
            peq.resize(peq.size() + words);
            if (s) other.put(*s, c, r);
            else ascii[c] = r;
        }
        peq[r * words + i / 64] |= std::uint64_t(1) << (i % 64);
    }
    std::vector<std::uint64_t> vp(words, ~std::uint64_t(0)), vn(words, 0);
    const std::uint64_t last = std::uint64_t(1) << ((m - 1) % 64);
    std::uint64_t dist = m;
    for (char32_t c : b) {
        const std::uint64_t* eq = &peq[std::size_t(row_of(c)) * words];
        std::uint64_t add_carry = 0, hp_carry = 1, hn_carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t e = eq[w], v = vp[w], n = vn[w];
            const std::uint64_t x = e | n;
            const std::uint64_t t = e & v;
            std::uint64_t sum;
            const bool c1 = __builtin_add_overflow(t, v, &sum);
            const bool c2 = __builtin_add_overflow(sum, add_carry, &sum);
            add_carry = (c1 || c2) ? 1 : 0;
            const std::uint64_t d0 = (sum ^ v) | x;
            std::uint64_t hp = n | ~(d0 | v);
            std::uint64_t hn = v & d0;
            if (w + 1 == words) {
                if (hp & last) ++dist;
                if (hn & last) --dist;
            }
            const std::uint64_t hps = (hp << 1) | hp_carry;
            const std::uint64_t hns = (hn << 1) | hn_carry;
            hp_carry = hp >> 63;
            hn_carry = hn >> 63;
            vp[w] = hns | ~(d0 | hps);
            vn[w] = hps & d0;
        }
    }
    return dist;
}

// The single-word case, with no allocation: the usual size of an answer.
std::uint64_t bit_parallel_64(std::span<const char32_t> a, std::span<const char32_t> b) {
    const std::size_t m = a.size();
    std::uint64_t ascii[128] = {};
    std::pair<char32_t, std::uint64_t> other[64];
    std::size_t n_other = 0;
    auto mask_of = [&](char32_t c) -> std::uint64_t {
        if (c < 128) return ascii[c];
        for (std::size_t k = 0; k < n_other; ++k)
            if (other[k].first == c) return other[k].second;
        return 0;
    };
    for (std::size_t i = 0; i < m; ++i) {
        const char32_t c = a[i];
        const std::uint64_t bit = std::uint64_t(1) << i;
        if (c < 128) {
            ascii[c] |= bit;
            continue;
        }
        std::size_t k = 0;
        while (k < n_other && other[k].first != c) ++k;
        if (k == n_other) other[n_other++] = {c, 0};
        other[k].second |= bit;
    }
    std::uint64_t vp = m == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << m) - 1, vn = 0;
    const std::uint64_t last = std::uint64_t(1) << (m - 1);
    std::uint64_t dist = m;
    for (char32_t c : b) {
        const std::uint64_t e = mask_of(c);
        const std::uint64_t x = e | vn;
        const std::uint64_t d0 = (((e & vp) + vp) ^ vp) | x;
        std::uint64_t hp = vn | ~(d0 | vp);
        const std::uint64_t hn = vp & d0;
        if (hp & last) ++dist;
        if (hn & last) --dist;
        hp = (hp << 1) | 1;
        vp = (hn << 1) | ~(d0 | hp);
        vn = hp & d0;
    }
    return dist;
}

std::string_view trimmed(std::string_view s) { return core::trim_white_space(s); }

bool ascii_fold_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

// Lower-cases by the simple per-character mapping, which equals the full default mapping for every
// character but two: U+0130 (lower-cased to two characters, written here) and U+03A3 (final sigma,
// which depends on its neighbours). False, with `out` unspecified, when the text holds a U+03A3.
bool simple_lower(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto byte = static_cast<unsigned char>(s[pos]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : char(byte));
            ++pos;
            continue;
        }
        const char32_t c = core::utf8_next(s, pos);
        if (c == 0x3A3) return false;
        if (c == 0x130) {
            out += "i\xCC\x87";  // U+0069 U+0307, its full lower-case form
            continue;
        }
        core::utf8_append(out, char32_t(u_tolower(UChar32(c))));
    }
    return true;
}

// The distinct pieces between runs of White_Space, sorted. Lower-casing the whole text at once
// gives the same pieces as lower-casing each: no White_Space character is case-ignorable, so the
// final-sigma context never reaches across one, and case mapping neither makes nor removes one.
// The words of `s` (split at white space) after lower-casing, as views into `lowered`, into `out`;
// repeats kept.
void words_of(std::string_view s, std::string& lowered, std::vector<std::string_view>& out) {
    bool ascii = true;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        lowered.assign(s);
        for (char& ch : lowered)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    } else if (!simple_lower(s, lowered)) {
        lowered = tmpl::py_lower(s);
    }
    const std::string_view t = lowered;
    out.clear();
    std::size_t pos = 0, start = 0;
    bool in_word = false;
    while (pos < t.size()) {
        const std::size_t at = pos;
        const auto byte = static_cast<unsigned char>(t[pos]);
        const bool space = byte < 0x80 ? (byte == ' ' || (byte >= 0x09 && byte <= 0x0D))
                                       : core::is_white_space(core::utf8_next(t, pos));
        if (byte < 0x80) ++pos;
        if (space) {
            if (in_word) out.push_back(t.substr(start, at - start));
            in_word = false;
        } else if (!in_word) {
            start = at;
            in_word = true;
        }
    }
    if (in_word) out.push_back(t.substr(start));
}

}  // namespace

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    code_points_into(s, out);
    return out;
}

void code_points_into(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(core::utf8_next(s, pos));
}

std::uint64_t levenshtein_cps(std::span<const char32_t> a, std::span<const char32_t> b) {
    // A shared prefix or suffix never changes the distance.
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    a = a.subspan(p);
    b = b.subspan(p);
    std::size_t s = 0;
    while (s < a.size() && s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    a = a.first(a.size() - s);
    b = b.first(b.size() - s);
    if (a.empty()) return b.size();
    if (b.empty()) return a.size();
    if (a.size() > b.size()) std::swap(a, b);
    return a.size() <= 64 ? bit_parallel_64(a, b) : bit_parallel(a, b);
}

std::uint64_t levenshtein(std::string_view a, std::string_view b) {
    const auto ca = code_points(a);
    const auto cb = code_points(b);
    return levenshtein_cps(ca, cb);
}

float levenshtein_ratio(std::string_view a, std::string_view b) {
    // Scoring calls this for every case: the code points go into buffers the thread keeps.
    thread_local std::vector<char32_t> ca, cb;
    code_points_into(a, ca);
    code_points_into(b, cb);
    return levenshtein_ratio_cps(ca, cb);
}

float levenshtein_ratio_cps(std::span<const char32_t> ca, std::span<const char32_t> cb) {
    if (ca.empty() && cb.empty()) return 1.0f;
    const float longer = float(std::max(ca.size(), cb.size()));
    const float d = float(levenshtein_cps(ca, cb));
    return (longer - d) / longer;
}

float jaccard_similarity(std::string_view a, std::string_view b) {
    // Scoring calls this for every case: the working storage is the thread's, reused.
    thread_local std::string la, lb;
    thread_local std::vector<std::string_view> wa, wb;
    using WordSet = ProbedTable<std::string_view, bool>;
    thread_local std::vector<WordSet::Slot> slots_a, slots_b;
    words_of(a, la, wa);
    words_of(b, lb, wb);
    if (wa.empty() && wb.empty()) return 1.0f;
    WordSet sa(wa.size(), slots_a), sb(wb.size(), slots_b);
    for (auto w : wa)
        if (auto& s = sa.slot(w); !s.used) sa.put(s, w, true);
    std::size_t both = 0;
    for (auto w : wb) {
        const std::size_t h = WordSet::hash_of(w);  // once, for both sets
        if (auto& s = sb.slot(w, h); !s.used) {
            sb.put(s, w, true);
            both += sa.slot(w, h).used;
        }
    }
    const std::size_t either = sa.size() + sb.size() - both;
    return float(both) / float(either);
}

bool exact_match(std::string_view actual, std::string_view expected) {
    return ascii_fold_equal(trimmed(actual), trimmed(expected));
}

bool contains_all(std::string_view text, const std::vector<std::string>& needles) {
    return std::all_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return text.find(n) != std::string_view::npos; });
}

bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return text.find(n) != std::string_view::npos; });
}

core::Result<bool> regex_match(std::string_view text, std::string_view pattern) {
    return CompiledRegex(pattern).search(text);
}

namespace {
std::atomic<std::uint64_t> next_regex_id{1};
}  // namespace

CompiledRegex::CompiledRegex(std::string_view pattern) : pattern_(pattern), id_(next_regex_id++) {
    auto re = text::compile_pii_pattern(pattern);
    if (re) compiled_ = std::move(*re);
    else error_ = fmt::format("invalid regex `{}`: {}", pattern, re.error());
}

core::Result<bool> CompiledRegex::search(std::string_view text) const {
    if (!compiled_) return core::fail(core::Error::parse(error_));
    // A few patterns per thread, the oldest replaced first.
    struct Copy {
        std::uint64_t id = 0;
        text::PiiPatternPtr re;
    };
    constexpr std::size_t kCopies = 8;
    thread_local std::array<Copy, kCopies> copies;
    thread_local std::size_t next_slot = 0;
    for (const auto& c : copies)
        if (c.id == id_) return c.re->search(text);
    auto own = text::compile_pii_pattern(pattern_);
    if (!own) return compiled_->search(text);  // compiled once already; cannot fail again
    Copy& slot = copies[next_slot++ % kCopies];
    slot = {id_, std::move(*own)};
    return slot.re->search(text);
}

bool json_validity(std::string_view text) { return core::json_parse(text).has_value(); }

core::Result<float> embedding_cosine(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size())
        return core::fail(
            core::Error::invalid_input(fmt::format("embedding_cosine: length mismatch {} vs {}", a.size(), b.size())));
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace corvane::eval
