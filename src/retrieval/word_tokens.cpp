/*
 * Splits UTF-8 text at the word boundaries of UAX #29 and turns the segments that hold a letter or
 * digit into lowercase tokens. The text is first decoded into one Unit per code point, with its
 * byte offset and word-break class. is_break then decides for each gap between neighbouring units
 * whether a segment ends there, and the offsets cut the pieces out of the input. word_segments
 * returns every piece, while word_tokens filters and lowercases them. Calls share only the table
 * of ASCII classes, built on first use and constant afterwards.
 */
#include <nlohmann/json.hpp>

#include "retrieval/word_tokens.hpp"

#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace corvane::retrieval {

namespace {

// Word_Break values, reduced to what the rules tell apart.
enum class Wb : std::uint8_t {
  Other, CR, LF, Newline, Extend, ZWJ, RI, Format, Katakana, HebrewLetter, ALetter, SingleQuote,
  DoubleQuote, MidNumLet, MidLetter, MidNum, Numeric, ExtendNumLet, WSegSpace, ExtPictOther
};

Wb classify(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_CR: return Wb::CR;
    case U_WB_LF: return Wb::LF;
    case U_WB_NEWLINE: return Wb::Newline;
    case U_WB_EXTEND: return Wb::Extend;
    case U_WB_ZWJ: return Wb::ZWJ;
    case U_WB_REGIONAL_INDICATOR: return Wb::RI;
    case U_WB_FORMAT: return Wb::Format;
    case U_WB_KATAKANA: return Wb::Katakana;
    case U_WB_HEBREW_LETTER: return Wb::HebrewLetter;
    case U_WB_ALETTER: return Wb::ALetter;
    case U_WB_SINGLE_QUOTE: return Wb::SingleQuote;
    case U_WB_DOUBLE_QUOTE: return Wb::DoubleQuote;
    case U_WB_MIDNUMLET: return Wb::MidNumLet;
    case U_WB_MIDLETTER: return Wb::MidLetter;
    case U_WB_MIDNUM: return Wb::MidNum;
    case U_WB_NUMERIC: return Wb::Numeric;
    case U_WB_EXTENDNUMLET: return Wb::ExtendNumLet;
    case U_WB_WSEGSPACE: return Wb::WSegSpace;
    // A pictograph gets its own class only when none of the cases above claims it. One that is
    // also a letter, such as U+24C2, stays ALetter, so ext_pict has to ask ICU again.
    default: return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ? Wb::ExtPictOther : Wb::Other;
  }
}

// The ASCII rows, taken from the same property data once.
const std::array<Wb, 128>& ascii_table() {
  static const std::array<Wb, 128> table = [] {
    std::array<Wb, 128> t{};
    for (int c = 0; c < 128; ++c) t[std::size_t(c)] = classify(c);
    return t;
  }();
  return table;
}

bool ext_pict(Wb w, UChar32 c) {
  if (w == Wb::ExtPictOther) return true;
  return c >= 0x80 && u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool ignorable(Wb w) { return w == Wb::Extend || w == Wb::Format || w == Wb::ZWJ; }
bool ahletter(Wb w) { return w == Wb::ALetter || w == Wb::HebrewLetter; }
bool midnumletq(Wb w) { return w == Wb::MidNumLet || w == Wb::SingleQuote; }
bool newline(Wb w) { return w == Wb::CR || w == Wb::LF || w == Wb::Newline; }

// No length is stored: a unit ends where the next one's offset begins, or at the end of the text.
// cp is negative for an ill-formed sequence.
struct Unit {
  std::uint32_t offset;
  UChar32 cp;
  Wb wb;
};

std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  // Each unit takes at least one byte, so the byte count is an upper bound and the vector never
  // regrows.
  units.reserve(text.size());
  const auto& ascii = ascii_table();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    if (s[i] < 0x80) {
      units.push_back({std::uint32_t(i), UChar32(s[i]), ascii[s[i]]});
      ++i;
      continue;
    }
    UChar32 c;
    // U8_NEXT moves i past the sequence, which is why start was saved, and leaves c negative when
    // the bytes are ill-formed.
    U8_NEXT(s, i, n, c);
    units.push_back({std::uint32_t(start), c, c < 0 ? Wb::Other : classify(c)});
  }
  return units;
}

// Whether there is a boundary between units[i-1] and units[i] (0 < i < n).
bool is_break(const std::vector<Unit>& u, std::size_t i) {
  // The first rule that matches decides, so their order matters. Rules up to WB4 compare the raw
  // neighbours; the later ones use p, pp and nx, which skip ignorables.
  const Wb a = u[i - 1].wb, b = u[i].wb;
  if (a == Wb::CR && b == Wb::LF) return false;  // WB3
  if (newline(a) || newline(b)) return true;      // WB3a, WB3b
  // This must precede the folding below, which would hide the ZWJ that joins two pictographs into
  // one emoji.
  if (a == Wb::ZWJ && ext_pict(b, u[i].cp)) return false;  // WB3c
  if (a == Wb::WSegSpace && b == Wb::WSegSpace) return false;  // WB3d
  if (ignorable(b)) return false;  // WB4
  // The effective neighbours with (Extend | Format | ZWJ)* folded into what precedes them.
  auto prev_eff = [&](std::size_t j) -> std::ptrdiff_t {  // last non-ignorable index < j, or -1
    std::ptrdiff_t k = std::ptrdiff_t(j) - 1;
    while (k >= 0 && ignorable(u[std::size_t(k)].wb)) --k;
    // Ignorables after a newline do not attach to it. In newline, U+0301, "a" the mark has no
    // base, so the gap before "a" sees -1 and breaks.
    if (k >= 0 && newline(u[std::size_t(k)].wb) && std::size_t(k) != j - 1) return -1;
    return k;
  };
  auto next_eff = [&](std::size_t j) -> std::ptrdiff_t {  // first non-ignorable index > j, or -1
    std::size_t k = j + 1;
    while (k < u.size() && ignorable(u[k].wb)) ++k;
    return k < u.size() ? std::ptrdiff_t(k) : -1;
  };
  const std::ptrdiff_t pi = prev_eff(i);
  const Wb p = pi >= 0 ? u[std::size_t(pi)].wb : a;
  const std::ptrdiff_t ppi = pi > 0 ? prev_eff(std::size_t(pi)) : -1;
  const Wb pp = ppi >= 0 ? u[std::size_t(ppi)].wb : Wb::Other;
  const std::ptrdiff_t ni = next_eff(i);
  const Wb nx = ni >= 0 ? u[std::size_t(ni)].wb : Wb::Other;
  if (pi < 0 && ignorable(a)) return true;  // ignorables with nothing to attach to stand alone

  if (ahletter(p) && ahletter(b)) return false;                                        // WB5
  // WB6 and WB7 work as a pair, one for each side of the punctuation. In "can't" the gap before
  // the quote sees n, quote, t and the gap after it sees the same three, so both join. In "dogs'"
  // no letter follows and the quote splits off.
  if (ahletter(p) && (b == Wb::MidLetter || midnumletq(b)) && ahletter(nx)) return false;  // WB6
  if (ahletter(pp) && (p == Wb::MidLetter || midnumletq(p)) && ahletter(b)) return false;  // WB7
  if (p == Wb::HebrewLetter && b == Wb::SingleQuote) return false;                     // WB7a
  if (p == Wb::HebrewLetter && b == Wb::DoubleQuote && nx == Wb::HebrewLetter) return false;  // WB7b
  if (pp == Wb::HebrewLetter && p == Wb::DoubleQuote && b == Wb::HebrewLetter) return false;  // WB7c
  if (p == Wb::Numeric && b == Wb::Numeric) return false;                              // WB8
  if (ahletter(p) && b == Wb::Numeric) return false;                                   // WB9
  if (p == Wb::Numeric && ahletter(b)) return false;                                   // WB10
  // Both sides must be numeric: "3.14" stays whole, but "a.1" breaks around the dot.
  if (pp == Wb::Numeric && (p == Wb::MidNum || midnumletq(p)) && b == Wb::Numeric) return false;  // WB11
  if (p == Wb::Numeric && (b == Wb::MidNum || midnumletq(b)) && nx == Wb::Numeric) return false;  // WB12
  if (p == Wb::Katakana && b == Wb::Katakana) return false;                            // WB13
  if ((ahletter(p) || p == Wb::Numeric || p == Wb::Katakana || p == Wb::ExtendNumLet) && b == Wb::ExtendNumLet)
    return false;  // WB13a
  if (p == Wb::ExtendNumLet && (ahletter(b) || b == Wb::Numeric || b == Wb::Katakana)) return false;  // WB13b
  if (p == Wb::RI && b == Wb::RI) {  // WB15, WB16: pairs of regional indicators
    // Counts the indicators up to the gap; an odd count means the last one still lacks a partner.
    // With four in a row the counts are 1, 2, 3, giving join, break, join: two flags.
    std::size_t count = 0;
    for (std::ptrdiff_t k = pi; k >= 0; k = prev_eff(std::size_t(k))) {
      if (u[std::size_t(k)].wb != Wb::RI) break;
      ++count;
      if (k == 0) break;
    }
    if (count % 2 == 1) return false;
  }
  return true;  // WB999
}

bool alnum(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Each token is lowercased alone, so context-dependent mappings such as the Greek final sigma see
// the token's end as the word's end. If an ICU call fails, the segment comes back unchanged.
std::string lower(std::string_view seg, bool ascii) {
  std::string out(seg);
  if (ascii) {
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 needs bytes; the extra one leaves room for the
  // terminator.
  std::vector<UChar> u16(seg.size() + 1);
  std::int32_t len16 = 0;
  u_strFromUTF8WithSub(u16.data(), std::int32_t(u16.size()), &len16, seg.data(), std::int32_t(seg.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return out;
  std::vector<UChar> low(std::size_t(len16) * 3 + 4);
  status = U_ZERO_ERROR;
  const std::int32_t low_len = u_strToLower(low.data(), std::int32_t(low.size()), u16.data(), len16, "", &status);
  if (U_FAILURE(status)) return out;
  // A UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair becomes four.
  std::string res(std::size_t(low_len) * 3 + 4, '\0');
  std::int32_t res_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(res.data(), std::int32_t(res.size()), &res_len, low.data(), low_len, &status);
  if (U_FAILURE(status)) return out;
  res.resize(std::size_t(res_len));
  return res;
}

}  // namespace

// The views point into the caller's buffer, which must outlive them. Together they cover every
// byte of the text without gaps.
std::vector<std::string_view> word_segments(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  const std::vector<Unit> u = decode(text);
  std::size_t start = 0;
  for (std::size_t i = 1; i <= u.size(); ++i) {
    // The pass with i == u.size() closes the last segment; testing it first keeps is_break from
    // reading past the end.
    if (i == u.size() || is_break(u, i)) {
      const std::size_t end = i == u.size() ? text.size() : u[i].offset;
      out.push_back(text.substr(u[start].offset, end - u[start].offset));
      start = i;
    }
  }
  return out;
}

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const std::vector<Unit> u = decode(text);
  std::size_t start = 0;
  for (std::size_t i = 1; i <= u.size(); ++i) {
    if (i != u.size() && !is_break(u, i)) continue;
    bool keep = false, ascii = true;
    // The loop goes on after keep is set, because ascii must hold for the whole segment before
    // lower may take its bytewise path.
    for (std::size_t j = start; j < i; ++j) {
      if (u[j].cp >= 0x80 || u[j].cp < 0) ascii = false;
      if (!keep && alnum(u[j].cp)) keep = true;
    }
    if (keep) {
      const std::size_t end = i == u.size() ? text.size() : u[i].offset;
      std::string tok = lower(text.substr(u[start].offset, end - u[start].offset), ascii);
      if (!tok.empty()) out.push_back(std::move(tok));
    }
    start = i;
  }
  return out;
}

}  // namespace corvane::retrieval
