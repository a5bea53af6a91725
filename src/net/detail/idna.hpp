// Internal to net: the spellings a name past ASCII is looked up by, which a library may quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <unicode/umachine.h>

namespace corvane::net::detail {

// `name` as an IDNA library writes a name with a byte past ASCII for a look-up (UTS #46 to ASCII,
// non-transitional, and transitional, which curl falls back to), with ICU: mapped to lower case,
// each label past ASCII as "xn--…" ("Mün.CHEN" as "xn--mn-xka.chen"). Nothing for a name all ASCII,
// which is looked up as written, nor where ICU refuses the name (a label of more than 200 code
// points past ASCII, say), nor where a label is too long for any spelling (label_too_long: no
// library looks it up, and ICU is not given it). In time linear in the name's length, however many
// labels it has and whatever they hold.
std::vector<std::string> idna_spellings(std::string_view name);

// Whether UTS #46 maps `c` to nothing in either mode: those its data maps to nothing (the soft
// hyphen, variation selectors, U+200B, U+2060, U+FEFF, tag characters, ...) and the joiners U+200C
// and U+200D, which the transitional mode drops and the nontransitional one keeps.
bool idna_maps_to_nothing(UChar32 c);

// Whether a label of `name` (each of '.', U+3002, U+FF0E and U+FF61 ends one) holds more than
// kIdnaLabelCodePoints code points that neither mode maps to nothing (a byte that is no UTF-8 counts
// as the U+FFFD it is read as): no spelling of it, in either mode, fits the 63 bytes a host name's
// label may have. Such a label is never given to ICU, which orders a run of combining marks in time
// quadratic in its length (a run the nontransitional mode sees cut by joiners is whole to the
// transitional one, which drops them and normalizes again).
bool label_too_long(std::string_view name);

}  // namespace corvane::net::detail
