// Word tokens for lexical scoring: the default word segments of Unicode Text Segmentation
// (UAX #29), kept when they hold a letter or digit, in full Unicode lowercase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::retrieval {

// The segments of `text` at the default word boundaries, as byte ranges in text order. Ill-formed
// UTF-8 bytes are single segments of their own.
std::vector<std::string_view> word_segments(std::string_view text);
// The kept, lowercased segments in order, repetitions included.
std::vector<std::string> word_tokens(std::string_view text);

}  // namespace corvane::retrieval
