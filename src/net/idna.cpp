#include "net/detail/idna.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_map>

#include <unicode/uidna.h>

namespace corvane::net::detail {
namespace {

// The longest run of whole labels an IDNA converter is given at once; a longer label is a run alone.
constexpr std::size_t kIdnaRun = 256;

// Where the label of `name` that starts at `from` ends: just past the next label separator ('.', or
// U+3002, U+FF0E or U+FF61, the only characters UTS #46 maps to one), or at the end of `name`.
std::size_t label_end(std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < name.size(); ++i) {
        if (name[i] == '.') return i + 1;
        const std::string_view three = name.substr(i, 3);
        if (three == "\u3002" || three == "\uFF0E" || three == "\uFF61") return i + 3;
    }
    return name.size();
}

// `name` as `idna` writes it for a look-up, or nullopt where it refuses it. ICU rewrites the whole
// name in place for each label it converts, in time quadratic in a long name's labels; but a label's
// spelling depends on that label alone (no mapping joins a character to a separator), so the name
// goes to ICU in runs of whole labels of at most kIdnaRun bytes, each run converted once: a name of
// many like labels costs what one run does.
std::optional<std::string> idna_spelling(const UIDNA* idna, std::string_view name) {
    std::unordered_map<std::string_view, std::string> seen;
    std::string out;
    std::string ace;
    for (std::size_t from = 0; from < name.size();) {
        std::size_t to = from;
        do {
            const std::size_t end = label_end(name, to);
            if (to > from && end - from > kIdnaRun) break;
            to = end;
        } while (to < name.size());
        const std::string_view run = name.substr(from, to - from);
        from = to;
        if (const auto known = seen.find(run); known != seen.end()) {
            out += known->second;
            continue;
        }
        if (run.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
        ace.assign(run.size() * 2 + 16, '\0');
        for (int tries = 0;; ++tries) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            const int32_t n = uidna_nameToASCII_UTF8(idna, run.data(), static_cast<int32_t>(run.size()), ace.data(),
                                                     static_cast<int32_t>(ace.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && tries == 0) {
                ace.assign(static_cast<std::size_t>(n), '\0');
                continue;
            }
            if (U_FAILURE(status)) return std::nullopt;
            ace.resize(static_cast<std::size_t>(n));
            break;
        }
        out += ace;
        seen.emplace(run, std::move(ace));
    }
    return out;
}

}  // namespace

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
