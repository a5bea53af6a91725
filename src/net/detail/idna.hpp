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
// points past ASCII, say). In time linear in the name's length, however many labels it has.
std::vector<std::string> idna_spellings(std::string_view name);

}  // namespace corvane::net::detail
