// Token counts for a named model, and trimming a conversation to a token budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "tokenizers/bpe.hpp"

namespace corvane::tokenizers {

// The encoding a model name uses: exact names first, then name prefixes (case-sensitive).
// Names of other models (and other providers) have none.
std::optional<EncodingId> encoding_for_model(std::string_view model);

// Tokens of `text` under `model`, every special token allowed. A model without an encoding is
// estimated as the UTF-8 length divided by 4, rounded up.
uint64_t count_tokens(std::string_view model, std::string_view text);

// count_tokens of every suffix text[start:] of one text, each in time proportional to a few
// pieces after one linear pass (see SuffixCounts). Borrows the text.
class SuffixTokenCounter {
public:
    SuffixTokenCounter(std::string_view model, std::string_view text);
    uint64_t count_from(std::size_t start) const;

private:
    std::optional<SuffixCounts> counts_;  // none: the model has no encoding and is estimated
    std::size_t size_;
};

// Tokens of a conversation: per message its text plus 4, plus the name and the compact JSON
// arguments of each tool call; 2 for the list (an empty list counts 2).
uint64_t count_message_tokens(std::string_view model, std::span<const core::Message> messages);

// A copy of `messages` cut to `max_tokens`: unchanged when it fits; otherwise every system
// message, then the newest other messages that fit (the newest one always), oldest first.
std::vector<core::Message> trim_messages(std::string_view model, std::span<const core::Message> messages,
                                         uint64_t max_tokens);

}  // namespace corvane::tokenizers
