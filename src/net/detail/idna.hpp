// Internal to net: the spellings a name past ASCII is looked up by, which a library may quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::net::detail {

// `name` as an IDNA library writes a name with a byte past ASCII for a look-up (UTS #46 to ASCII,
// non-transitional, and transitional, which curl falls back to), with ICU: mapped to lower case,
// each label past ASCII as "xn--…" ("Mün.CHEN" as "xn--mn-xka.chen"). Nothing for a name all ASCII,
// which is looked up as written, nor where ICU refuses the name (a label of more than 200 code
// points past ASCII, say), nor where a label holds a run of marks longer than kIdnaMarkRun (no
// library looks it up). In time linear in the name's length, however many labels it has and
// whatever they hold.
std::vector<std::string> idna_spellings(std::string_view name);

// Whether `label` holds a run of more than kIdnaMarkRun code points with no normalization boundary
// of UTS #46 before them (those it maps to nothing left out; a byte that is no UTF-8 ends a run):
// no library spells such a label, and ICU takes time quadratic in the run to find that out.
bool mark_run_too_long(std::string_view label);

}  // namespace corvane::net::detail
