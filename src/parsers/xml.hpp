// Lenient readers for answers whose parts are wrapped in XML-like tags. Not an XML parser: text
// around and between tags, unknown markup, unclosed elements and mismatched letter case are all
// accepted. Tag names compare ASCII-case-insensitively. Neither reader fails, and every cut falls
// next to an ASCII character, so the texts returned from UTF-8 input are UTF-8.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::parsers {

// The five named entities (&quot; &apos; &lt; &gt; &amp;) and decimal or hexadecimal character
// references of valid code points; anything else, and an '&' without a ';' within 11 characters
// after it, stays as written.
std::string decode_xml_entities(std::string_view text);

// For each tag, the trimmed, decoded text between the first "<tag>" and the first "</tag>" after
// it, keyed by the tag as given. Tags not found, or left open, have no entry.
std::map<std::string, std::string> parse_xml_tags(std::string_view text, const std::vector<std::string>& tags);

// Every top-level element as a JSON object: a leaf becomes its trimmed, decoded text; an element
// with child elements an object of them (its own loose text dropped); a name met again becomes an
// array of the values in document order. An element left open runs to the end of the text. Text
// without elements gives an empty object.
nlohmann::json parse_nested_xml(std::string_view text);

// The prompt snippet asking for the given tags, one "<tag>...</tag>" line each.
std::string xml_format_instructions(const std::vector<std::string>& tags);

}  // namespace corvane::parsers
