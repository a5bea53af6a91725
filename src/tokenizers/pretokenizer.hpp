// The pre-tokenisers of the BPE encodings: they cut a text into the pieces that BPE merges within.
//
// Each is a hand-written matcher equivalent to the encoding's published regular expression, run
// as "find the next match" from the end of the previous piece:
//   gpt2 (r50k, p50k):
//     's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//   cl100k:
//     '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]++[\r\n]*
//     |\s*[\r\n]|\s+(?!\S)|\s+
//   o200k:
//     [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//     |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//     |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
// with \s the Unicode White_Space property, and the whitespace runs that end a segment taken
// whole. Some alternative matches at every position, so the pieces tile the text. A byte that is
// not part of valid UTF-8 counts as one punctuation-like character.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::tokenizers {

enum class PieceRule : uint8_t { Gpt2, Cl100k, O200k };

// Builds the character-class table the pre-tokenisers read (once per process; later calls
// return at once). Done when an encoding is first built, so that cost is not in a count.
void load_character_classes();

// Length in bytes (> 0) of the piece that starts at `p`, within the segment ending at `end`
// (p < end).
std::size_t next_piece(PieceRule rule, const uint8_t* p, const uint8_t* end);

}  // namespace corvane::tokenizers
