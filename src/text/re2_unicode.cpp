/*
 * Turns the Unicode-sensitive escapes of a pattern into explicit RE2 classes, through a callback
 * that either appends a replacement and returns true or returns false to keep the escape.
 */
#include "text/re2_unicode.hpp"

#include "text/fixed_regex.hpp"

namespace corvane::text {

std::string re2_unicode_classes(std::string_view pattern) {
    return rewrite_escapes(pattern, [](char e, bool in_class, std::string& out) {
        const std::string_view body = e == 's' || e == 'S' ? kRe2SpaceBody : kRe2WordBody;
        if (e == 'd') {
            out += "\\p{Nd}";
        } else if (e == 'D') {
            out += "\\P{Nd}";
        } else if ((e == 's' || e == 'w') && in_class) {
            // The pattern's own brackets already enclose this spot, so `[\s,]` gets the bare
            // members; nested brackets would change the class.
            out += body;
        } else if ((e == 's' || e == 'w' || e == 'S' || e == 'W') && !in_class) {
            out += e == 's' || e == 'w' ? "[" : "[^";
            out += body;
            out += "]";
        } else {
            // A negated set cannot be spliced into an open class as a list of members.
            return false;  // other escapes, \S and \W inside a class: as RE2 reads them
        }
        return true;
    });
}

}  // namespace corvane::text
