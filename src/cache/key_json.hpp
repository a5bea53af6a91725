// The JSON texts that response-cache keys hash: a message list and a ChatOptions, written compactly
// with fixed key orders and a number form of their own. These texts are part of every stored key, so
// they never change: a different byte anywhere is a different key, and the entries of older files
// would no longer be found.
//
//   Messages: [{"role":"user","content":[{"type":"text","text":"hi"}]}]
//   Options:  {"temperature":0.7,"top_p":null,"max_tokens":null,"stop":null,"seed":null,"tools":[],
//              "response_format":null,"tool_choice":null}
//
// Strings: `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx, every other byte
// (slash, 0x7F, non-ASCII) unchanged. Floats: the shortest digits that read back to the same value,
// "-" for a set sign bit, plain decimals (an integral value keeps ".0") for decimal exponents from -6
// to 12 (32-bit) or -5 to 15 (64-bit), otherwise "d.ddde+X"/"de-X"; NaN and infinities are null.
// JSON values: compact, object keys in sorted byte order, integers in decimal.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records.hpp"

namespace corvane::cache {

void append_key_f32(std::string& out, float v);
void append_key_f64(std::string& out, double v);
void append_key_string(std::string& out, std::string_view s);
void append_key_json_value(std::string& out, const nlohmann::json& v);

// "[...]" of the messages; "[]" when empty.
void append_messages_text(std::string& out, const std::vector<core::Message>& messages);
// The eight keys in their fixed order, none left out.
void append_options_text(std::string& out, const core::ChatOptions& options);

}  // namespace corvane::cache
