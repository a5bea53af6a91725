// Text helpers with the semantics a Jinja template author expects from Python strings:
// code-point indexing, Unicode white space, full case mapping and Python's repr/str forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tmpl {

// Decodes one code point at `pos` (advanced past it). Input is known-valid UTF-8.
char32_t next_cp(std::string_view s, std::size_t& pos);
void append_cp(std::string& out, char32_t c);
bool valid_utf8(std::string_view s);
std::size_t cp_count(std::string_view s);
// Byte offset of code point `index` (clamped to the end).
std::size_t cp_offset(std::string_view s, std::size_t index);

bool is_py_space(char32_t c);
bool is_word_char(char32_t c);   // what Python's \w matches in a str pattern
bool is_py_printable(char32_t c);

enum class StripMode { Both, Left, Right };
// Python str.strip/lstrip/rstrip: white space when `chars` is null, else any of those code points.
std::string_view py_strip(std::string_view s, StripMode mode, const std::string_view* chars = nullptr);

std::string py_upper(std::string_view s);
std::string py_lower(std::string_view s);
std::string py_capitalize(std::string_view s);  // str.capitalize
std::string jinja_title(std::string_view s);     // the `title` filter's word rule
std::string py_str_title(std::string_view s);    // str.title
bool py_is_upper(std::string_view s);
bool py_is_lower(std::string_view s);

// str.splitlines without keepends.
std::vector<std::string_view> py_splitlines(std::string_view s);
// str.split() with no separator (runs of white space), at most `maxsplit` splits (<0: no limit).
std::vector<std::string_view> py_split_ws(std::string_view s, long long maxsplit);

void py_repr_str(std::string& out, std::string_view s);
void py_float_repr(std::string& out, double v);
void int128_str(std::string& out, __int128 v);

}  // namespace corvane::tmpl
