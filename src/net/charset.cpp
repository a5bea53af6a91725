/*
 * Turns bytes in a legacy or Unicode encoding into UTF-8 text. A Content-Type value yields a
 * charset label, the label is looked up in a sorted table for its standard encoding name, and that
 * name selects a decoder: hand-written ones for UTF-8, UTF-16, windows-1252 and x-user-defined,
 * iconv for the rest. A byte-order mark overrides the label, and a missing or unknown label means
 * UTF-8. Malformed input is not reported as an error: it shows up as U+FFFD in the result. The
 * functions share only constant tables, so no call depends on an earlier one.
 */
#include "net/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace corvane::net {
namespace {

// U+FFFD written as its three UTF-8 bytes; decode_iconv relies on the size to make room for it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One row of the lookup table. label must be lower case and keep the table in byte order, because
// encoding_for_label searches for a lower-cased key by halving. encoding is compared exactly, case
// included, in decode_text and with the names in kIconvNames, so a spelling that differs there
// would end in the UTF-8 fallback.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The WHATWG Encoding Standard's labels, sorted by label for binary search.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The iconv names of the encodings decoded through iconv; the ones each standard encoding is a
// superset of where glibc's own name means less (Shift_JIS as Windows-31J, EUC-KR as code page 949,
// Big5 with the HKSCS additions).
constexpr std::pair<std::string_view, const char*> kIconvNames[] = {
    {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},           {"macintosh", "MACINTOSH"},     {"windows-874", "WINDOWS-874"},
    {"windows-1250", "CP1250"},     {"windows-1251", "CP1251"},     {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},     {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},     {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"GBK", "GBK"},                 {"gb18030", "GB18030"},         {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"},
    {"EUC-KR", "CP949"},
};

// windows-1252's bytes 0x80-0x9F; the five it leaves undefined stand for the C1 controls.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Appends cp as one to four UTF-8 bytes, six bits in each continuation byte. U+20AC takes the
// three-byte branch: E0 | 2, 80 | 2 and 80 | 2C give E2 82 AC. Nothing here refuses surrogates or
// values above U+10FFFF, so callers must pass only valid code points; decode_utf16 joins or
// replaces surrogates before calling.
void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD.
std::string decode_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass for
    // ASCII; the cast makes the range tests hold.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII are copied whole.
        std::size_t j = i;
        while (j < s.size() && b(j) < 0x80) ++j;
        out.append(s.data() + i, j - i);
        i = j;
        // The text ended in an ASCII run, so there is no lead byte left to read.
        if (i == s.size()) break;
        const unsigned char c = b(i);
        // The number of continuation bytes the lead byte calls for. It stays 0 for a byte that
        // cannot start a sequence, such as a stray 80 or the never-valid C0, and ok is then false
        // from the start.
        std::size_t need = 0;
        // Limits for the first continuation byte only; later ones use 80 to BF. The narrowed
        // limits make an overlong form, a surrogate or a value above U+10FFFF fail at that byte,
        // so ED A0 80 counts ED alone as bad, then A0, then 80, and gives three replacement
        // characters.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the bytes accepted so far, lead byte included, so on failure it is the length of
        // the bad part and i + k is the byte that broke it.
        std::size_t k = 1;
        bool ok = need > 0;
        for (; ok && k <= need; ++k) {
            if (i + k >= s.size()) {
                ok = false;
                break;
            }
            const unsigned char n = b(i + k);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (n < l || n > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.data() + i, need + 1);
            i += need + 1;
        } else {
            out.append(kReplacement);
            // The byte that broke the sequence is not consumed, since it may start valid text. E2
            // 82 41 fails at k 2: E2 82 becomes one U+FFFD and 41 is read next as the letter A.
            i += std::max<std::size_t>(1, k);
        }
    }
    return out;
}

// Bytes below 0x80 and from 0xA0 up equal their code points, so only the 32 between them need the
// table. 0xE9 becomes U+00E9, stored as C3 A9, while 0x80 becomes U+20AC and takes three bytes. No
// byte fails, and the reserved eighth is only an estimate that the string may outgrow.
std::string decode_windows_1252(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (unsigned char c : s) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            append_code_point(out, c < 0xA0 ? kWindows1252High[c - 0x80] : char32_t(c));
    }
    return out;
}

// Bytes from 0x80 up move to the private-use range U+F780 to U+F7FF: 0x80 gives U+F780 and 0xFF
// gives U+F7FF. Each byte keeps a code point of its own, so the original bytes can be recovered
// from the text.
std::string decode_x_user_defined(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) append_code_point(out, c < 0x80 ? char32_t(c) : char32_t(0xF780 + c - 0x80));
    return out;
}

std::string decode_utf16(std::string_view s, bool big_endian) {
    std::string out;
    out.reserve(s.size());
    // Reads the two bytes at i and i + 1, so callers must make sure that i + 1 is inside s. The
    // casts to unsigned char keep a high byte from being sign-extended into the other half of the
    // unit.
    const auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        return big_endian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < s.size(); i += 2) {
        const char16_t u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            append_code_point(out, u);
        } else if (u <= 0xDBFF && i + 3 < s.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            // Each half of the pair gives ten bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200, which is U+1F600.
            append_code_point(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
            // Together with the loop's own step this passes all four bytes of the pair. After a
            // lone surrogate only two are passed, so the unit that follows is decoded by itself.
            i += 2;
        } else {
            out.append(kReplacement);  // a lone surrogate
        }
    }
    // The loop leaves i at the size for an even length and one short of it for an odd one.
    if (i < s.size()) out.append(kReplacement);  // an odd byte at the end
    return out;
}

// Owns the conversion descriptor, so that it is closed on each way out of decode_iconv, also when
// growing the output throws. iconv_open reports failure as -1, which must not be passed to
// iconv_close; decode_iconv tests for it before converting.
struct Iconv {
    iconv_t cd;
    explicit Iconv(const char* from) : cd(iconv_open("UTF-8", from)) {}
    ~Iconv() {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
};

// Through iconv: a byte it cannot convert becomes U+FFFD and decoding goes on after it; an
// incomplete sequence at the end becomes one U+FFFD.
std::string decode_iconv(std::string_view s, const char* name) {
    Iconv conv(name);
    if (conv.cd == iconv_t(-1)) return decode_utf8(s);  // not in this C library: the default
    std::string out;
    // resize rather than reserve, because iconv writes through raw pointers into existing
    // characters; the excess is cut off at the end. The extra 16 keep the size above 0 for empty
    // input, without which doubling would never make room.
    out.resize(s.size() * 2 + 16);
    std::size_t used = 0;
    // iconv takes a non-const pointer to its input but only moves the pointer and does not write
    // to the bytes.
    char* in = const_cast<char*>(s.data());
    std::size_t in_left = s.size();
    while (true) {
        // Worked out anew on each pass, because a resize may have moved the buffer. used is the
        // one position that stays valid across passes.
        char* dst = out.data() + used;
        std::size_t dst_left = out.size() - used;
        // Once the input is used up, a call with null input makes the converter write what it
        // still holds. This pass is reached with no input when s is empty, or when the flush below
        // ran out of room and the buffer was doubled.
        std::size_t rc = in_left ? iconv(conv.cd, &in, &in_left, &dst, &dst_left) : iconv(conv.cd, nullptr, nullptr, &dst, &dst_left);
        // Taken before looking at rc: a call that fails may already have converted text up to the
        // point of failure, and that output must be kept.
        used = out.size() - dst_left;
        if (rc != std::size_t(-1)) {
            if (in_left == 0) {
                // Flush the shift state; then done.
                dst = out.data() + used;
                dst_left = out.size() - used;
                if (iconv(conv.cd, nullptr, nullptr, &dst, &dst_left) != std::size_t(-1)) {
                    used = out.size() - dst_left;
                    break;
                }
                if (errno != E2BIG) break;
                out.resize(out.size() * 2);
                continue;
            }
            continue;
        }
        // The output is full but nothing is wrong with the input. iconv has moved in and in_left
        // past what it converted, so the next pass goes on from there.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // The size is at least 16 here, so doubling it once gives more than the three bytes
        // needed.
        if (out.size() - used < kReplacement.size()) out.resize(out.size() * 2);
        // Overwrites three of the spare characters in place, so the size of out stays the same and
        // only used moves on.
        out.replace(used, kReplacement.size(), kReplacement);
        used += kReplacement.size();
        if (errno == EINVAL) break;  // cut short at the end
        // iconv leaves in at the start of the sequence it refused. Without this step the next pass
        // would meet the same byte again and the loop would not end; skipping just one byte lets
        // the rest of the sequence be tried as text.
        ++in;                        // EILSEQ: skip the byte that starts the bad sequence
        --in_left;
        if (in_left == 0) break;
    }
    out.resize(used);
    return out;
}

// Strips ASCII white space at both ends and lowers A to Z by hand, so the result does not change
// with the C locale, and bytes outside ASCII stay as they are. " Latin1\n" becomes "latin1", the
// form in which kLabels stores its keys.
std::string lower_trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Walks the parameters after the first semicolon and returns the value of the first one named
// charset, in any letter case, or an empty view when there is none. For text/html; Charset="UTF-8"
// it returns UTF-8 without the quotes, its case unchanged. The result points into ct, so it is
// valid only as long as the characters behind ct are.
std::string_view charset_param(std::string_view ct) noexcept {
    std::size_t at = ct.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = ct.substr(at + 1);
        std::size_t end = rest.find(';');
        // Without a further semicolon end is npos, and substr then takes everything that is left.
        std::string_view param = rest.substr(0, end);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            std::string_view name = param.substr(0, eq);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            // charset has seven letters, so other lengths are passed over before lower_trimmed
            // makes its copy.
            if (name.size() == 7) {
                std::string lowered = lower_trimmed(name);
                if (lowered == "charset") {
                    std::string_view value = param.substr(eq + 1);
                    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                    // The size test keeps a single quote mark from counting as both the opening
                    // and the closing one, which would make size - 2 wrap.
                    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                    return value;
                }
            }
        }
        // end counts from the start of rest, which is at + 1 in ct. In a;b;charset=x the first
        // semicolon is at 1 and end is 1, so the next one is at 3. npos is passed on as it is and
        // ends the loop.
        at = end == std::string_view::npos ? end : at + 1 + end;
    }
    return {};
}

// Looks up the standard encoding name for a label, ignoring case and surrounding blanks; an
// unknown label gives an empty view. The returned view refers to a string literal in kLabels, not
// to the local key, so it stays valid after the call.
std::string_view encoding_for_label(std::string_view label) noexcept {
    std::string key;
    // Building the key can throw when memory runs out, and leaving a noexcept function that way
    // would end the program. Such a failure is treated like an unknown label.
    try {
        key = lower_trimmed(label);
    } catch (...) {
        return {};
    }
    auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                               [](const Label& l, const std::string& k) { return l.label < k; });
    // lower_bound finds the first label not below the key, which need not be equal to it: latin-1
    // lands on latin1 and must be refused.
    if (it == std::end(kLabels) || it->label != key) return {};
    return it->encoding;
}

// Picks the decoder for bytes. The marks tested first are removed from the text, and they win even
// over a label that disagrees: FF FE selects little-endian UTF-16 also under the label utf-16be.
std::string decode_text(std::string_view bytes, std::string_view label) {
    // A byte-order mark decides before any label.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    std::string_view enc = encoding_for_label(label);
    if (enc.empty() || enc == "UTF-8") return decode_utf8(bytes);
    if (enc == "windows-1252") return decode_windows_1252(bytes);
    if (enc == "UTF-16LE") return decode_utf16(bytes, false);
    if (enc == "UTF-16BE") return decode_utf16(bytes, true);
    if (enc == "x-user-defined") return decode_x_user_defined(bytes);
    // Input under this name is not decoded at all: whatever its length, it gives a single U+FFFD,
    // and only empty input gives empty text.
    if (enc == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
    // The names handled above have no entry in this table. ISO-8859-8-I shares the converter of
    // ISO-8859-8, as the two differ in text direction and not in what the bytes mean.
    for (const auto& [name, iconv_name] : kIconvNames)
        if (name == enc) return decode_iconv(bytes, iconv_name);
    // Reached only by an encoding with neither a branch above nor an entry in kIconvNames. Each
    // name now in kLabels has one, so a new name needs one too, or its text is read as UTF-8.
    return decode_utf8(bytes);
}

// content_type may be null, for a body that came without the header. The label is then empty,
// matches no table row, and the body is read as UTF-8 unless it starts with a byte-order mark.
std::string decode_body(std::string_view bytes, const std::string* content_type) {
    return decode_text(bytes, content_type ? charset_param(*content_type) : std::string_view());
}

}  // namespace corvane::net
