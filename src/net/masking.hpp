// Masking what an error text could show of a credential: a server or a library may repeat a
// password whole, cut, in pieces, or inside a larger quoted part.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::net {

// `text` with each quoted part ('…', "…" or `…`, each quote closed by the next of its kind) for
// which `hide(part)` holds replaced by "***", quotes kept.
std::string masked_quotes(std::string_view text, const std::function<bool(std::string_view)>& hide);

// `text` with what could show one of `secrets` (passwords as written or as sent) masked: every
// run of four or more bytes that occurs in a secret, and every quoted part that is a secret, a
// piece of two or more bytes of one, or holds one of two or more bytes. A secret shorter than
// four bytes is masked only where quoted: outside quotes it cannot be told from ordinary text.
std::string masked_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace corvane::net
