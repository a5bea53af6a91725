#include "net/detail/idna.hpp"

#include <algorithm>
#include <climits>
#include <optional>

#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include "core/keyed_hash.hpp"
#include "net/limits.hpp"

namespace corvane::net::detail {
namespace {

// The longest run of whole labels an IDNA converter is given at once; a longer label is a run alone.
constexpr std::size_t kIdnaRun = 256;

// The label separators: '.', and U+3002, U+FF0E and U+FF61, the only characters UTS #46 maps to one.
constexpr std::string_view kSeparators[] = {".", "\u3002", "\uFF0E", "\uFF61"};
static_assert(kSeparators[2][0] == kSeparators[3][0]);

bool ends_in_separator(std::string_view s) {
    return std::any_of(std::begin(kSeparators), std::end(kSeparators), [&](std::string_view sep) { return s.ends_with(sep); });
}

// Where the label of `name` that starts at `from` ends: just past the next separator, or at the end.
std::size_t label_end(std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < name.size(); ++i) {
        if (name[i] != '.' && name[i] != kSeparators[1][0] && name[i] != kSeparators[2][0]) continue;  // their first bytes
        for (const std::string_view sep : kSeparators)
            if (name.substr(i).starts_with(sep)) return i + sep.size();
    }
    return name.size();
}

// `labels` (whole ones) as `idna` writes them, or nullopt where it refuses them.
std::optional<std::string> converted(const UIDNA* idna, std::string_view labels) {
    if (labels.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    std::string ace(labels.size() * 2 + 16, '\0');
    for (int tries = 0;; ++tries) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna, labels.data(), static_cast<int32_t>(labels.size()), ace.data(),
                                                 static_cast<int32_t>(ace.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && tries == 0) {
            ace.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        ace.resize(static_cast<std::size_t>(n));
        return ace;
    }
}

// `name` as `idna` writes it for a look-up, or nullopt where it refuses it. ICU rewrites the whole
// name in place for each label it converts, in time quadratic in a long name's labels; but a label's
// spelling depends on that label alone (no mapping joins a character to a separator, nor makes
// one), so each kind of label is converted once, the kinds together in runs of at most kIdnaRun
// bytes, and the name's spelling is its labels' spellings in turn.
std::optional<std::string> idna_spelling(const UIDNA* idna, std::string_view name) {
    if (name.empty()) return std::string();
    std::vector<std::size_t> kind_of;  // each label's kind, in turn
    std::vector<std::string_view> kinds;
    core::KeyedMap<std::string_view, std::size_t> known;  // keyed: no input chooses its buckets
    std::size_t from = 0;
    for (std::size_t end = 0; from < name.size(); from = end) {
        end = label_end(name, from);
        const auto [at, added] = known.try_emplace(name.substr(from, end - from), kinds.size());
        if (added && label_too_long(at->first)) return std::nullopt;
        if (added) kinds.push_back(at->first);
        kind_of.push_back(at->second);
    }
    // Each label ends in a separator, which ICU writes as '.', but for a last one without: that
    // one is given a '.' in its run, and its spelling has it taken off.
    const bool open_end = !ends_in_separator(name);
    std::vector<std::string> spelt(kinds.size());
    std::string run;
    for (std::size_t first = 0, i = 0; i <= kinds.size(); ++i) {
        if (i == kinds.size() || (i > first && run.size() + kinds[i].size() + 1 > kIdnaRun)) {
            const auto ace = converted(idna, run);
            if (!ace) return std::nullopt;
            // One '.' ends each label's spelling.
            std::size_t k = first;
            std::size_t at = 0;
            for (std::size_t dot; k < i && (dot = ace->find('.', at)) != std::string::npos; at = dot + 1)
                spelt[k++] = ace->substr(at, dot + 1 - at);
            if (k != i || at != ace->size()) return converted(idna, name);  // never seen: the name whole
            first = i;
            run.clear();
        }
        if (i < kinds.size()) {
            run += kinds[i];
            if (open_end && kind_of.back() == i) run += '.';
        }
    }
    if (open_end) spelt[kind_of.back()].pop_back();
    std::string out;
    for (const std::size_t k : kind_of) out += spelt[k];
    return out;
}

}  // namespace

bool idna_maps_to_nothing(UChar32 c) {
    static const UNormalizer2* const uts46 = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    if (c == 0x200C || c == 0x200D) return true;  // the joiners, which the transitional mode drops
    if (!uts46 || c < 0x80) return false;
    UChar mapped[32];
    UErrorCode status = U_ZERO_ERROR;
    return unorm2_getDecomposition(uts46, c, mapped, static_cast<int32_t>(std::size(mapped)), &status) == 0;
}

bool label_too_long(std::string_view name) {
    std::size_t count = 0;
    for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(name.data(), i, n, c);
        if (std::find(std::begin(kSeparators), std::end(kSeparators), name.substr(at, i - at)) != std::end(kSeparators)) {
            count = 0;
            continue;
        }
        if (c >= 0 && idna_maps_to_nothing(c)) continue;  // a byte that is no UTF-8 is read as U+FFFD, which stays
        if (++count > kIdnaLabelCodePoints) return true;
    }
    return false;
}

std::vector<std::string> idna_spellings(std::string_view name) {
    std::vector<std::string> out;
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return out;
    // Each converter is made once; a UTS #46 converter is immutable, and so shared between threads.
    static const UIDNA* const converters[] = {
        [] {
            UErrorCode status = U_ZERO_ERROR;
            return static_cast<const UIDNA*>(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
        }(),
        [] {
            UErrorCode status = U_ZERO_ERROR;
            return static_cast<const UIDNA*>(uidna_openUTS46(UIDNA_DEFAULT, &status));
        }(),
    };
    for (const UIDNA* idna : converters)
        if (idna)
            if (auto ace = idna_spelling(idna, name); ace && *ace != name && std::find(out.begin(), out.end(), *ace) == out.end())
                out.push_back(std::move(*ace));
    return out;
}

}  // namespace corvane::net::detail
