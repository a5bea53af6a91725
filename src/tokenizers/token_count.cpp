/*
 * Maps a model name to its BPE encoding and counts tokens with it, falling back to a byte-length
 * estimate when there is none. Text, suffix and message counts resolve the name through one
 * lookup, and a null encoding is what selects the estimate. Trimming uses the same per-message
 * amount as conversation counting, so both agree on whether a list fits its budget.
 */
#include "tokenizers/token_count.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"

namespace corvane::tokenizers {
namespace {

struct ModelNames {
    EncodingId encoding;
    std::span<const std::string_view> exact;
    std::span<const std::string_view> prefixes;
};

constexpr std::string_view kO200kExact[] = {"chatgpt-4o-latest", "gpt-4o"};
constexpr std::string_view kO200kPrefix[] = {"o1-", "chatgpt-4o-", "gpt-4o-"};
constexpr std::string_view kCl100kExact[] = {
    "gpt-4", "gpt-3.5-turbo", "gpt-3.5", "gpt-35-turbo", "davinci-002", "babbage-002",
    "text-embedding-ada-002", "text-embedding-3-small", "text-embedding-3-large"};
// The closing hyphen in "gpt-4-" matters: "gpt-4-0613" matches here, while "gpt-4o-mini" does not
// and goes to the "gpt-4o-" prefix instead.
constexpr std::string_view kCl100kPrefix[] = {"gpt-4-", "gpt-3.5-turbo-", "gpt-35-turbo-", "ft:gpt-4",
                                              "ft:gpt-3.5-turbo", "ft:davinci-002", "ft:babbage-002"};
constexpr std::string_view kP50kExact[] = {"text-davinci-003", "text-davinci-002", "code-davinci-002",
                                           "code-davinci-001", "code-cushman-002", "code-cushman-001",
                                           "davinci-codex", "cushman-codex"};
constexpr std::string_view kP50kEditExact[] = {"text-davinci-edit-001", "code-davinci-edit-001"};
constexpr std::string_view kR50kExact[] = {
    "text-davinci-001", "text-curie-001", "text-babbage-001", "text-ada-001", "davinci", "curie",
    "babbage", "ada", "text-similarity-davinci-001", "text-similarity-curie-001",
    "text-similarity-babbage-001", "text-similarity-ada-001", "text-search-davinci-doc-001",
    "text-search-curie-doc-001", "text-search-babbage-doc-001", "text-search-ada-doc-001",
    "code-search-babbage-code-001", "code-search-ada-code-001", "gpt2", "gpt-2"};

constexpr std::array<ModelNames, 5> kModels = {{
    {EncodingId::O200kBase, kO200kExact, kO200kPrefix},
    {EncodingId::Cl100kBase, kCl100kExact, kCl100kPrefix},
    {EncodingId::P50kBase, kP50kExact, {}},
    {EncodingId::P50kEdit, kP50kEditExact, {}},
    {EncodingId::R50kBase, kR50kExact, {}},
}};

// The model's encoding, or null when it has none (or, which the build-time checksum rules
// out, its table cannot be read): the caller then estimates.
const BpeEncoding* tokenizer_for(std::string_view model) {
    const auto id = encoding_for_model(model);
    if (!id) return nullptr;
    const auto encoding = bpe_encoding(*id);
    return encoding ? *encoding : nullptr;
}

// The estimate rounds up in integer arithmetic: 5 bytes give (5 + 3) / 4 = 2, and empty text gives
// 0.
uint64_t count_with(const BpeEncoding* encoding, std::string_view text) {
    if (!encoding) return (uint64_t(text.size()) + 3) / 4;
    return encoding->count(text);
}

// What one message adds to a conversation's count.
uint64_t message_amount(const BpeEncoding* encoding, const core::Message& m) {
    // Each part is counted on its own, so estimates round up per part: a 5-byte text, a 5-byte
    // tool name and the arguments {} give 2 + 4 + 2 + 1 = 9.
    uint64_t n = count_with(encoding, core::message_text(m)) + 4;
    for (const core::ToolCall& call : m.tool_calls) {
        n += count_with(encoding, call.name);
        n += count_with(encoding, core::json_dump(call.arguments.get()));
    }
    return n;
}

}  // namespace

std::optional<EncodingId> encoding_for_model(std::string_view model) {
    for (const ModelNames& m : kModels)
        for (std::string_view name : m.exact)
            if (model == name) return m.encoding;
    // A second loop, so that an exact name in any row wins over a prefix in an earlier one.
    for (const ModelNames& m : kModels)
        for (std::string_view prefix : m.prefixes)
            if (model.starts_with(prefix)) return m.encoding;
    return std::nullopt;
}

uint64_t count_tokens(std::string_view model, std::string_view text) {
    return count_with(tokenizer_for(model), text);
}

SuffixTokenCounter::SuffixTokenCounter(std::string_view model, std::string_view text) : size_(text.size()) {
    if (const BpeEncoding* encoding = tokenizer_for(model)) counts_ = encoding->suffix_counts(text);
}

uint64_t SuffixTokenCounter::count_from(std::size_t start) const {
    if (counts_) return counts_->count_from(start);
    // The comparison comes first because size_ - start is unsigned and would wrap for a start past
    // the end. With 10 bytes and start 3, 7 bytes remain and count as 2.
    return start >= size_ ? 0 : (uint64_t(size_ - start) + 3) / 4;
}

uint64_t count_message_tokens(std::string_view model, std::span<const core::Message> messages) {
    // An empty list returns 2 without looking up an encoding.
    const BpeEncoding* encoding = messages.empty() ? nullptr : tokenizer_for(model);
    uint64_t total = 2;
    for (const core::Message& m : messages) total += message_amount(encoding, m);
    return total;
}

// Works on indices and copies messages only for the result. Example with a budget of 30: a system
// message of 6 and others of 10, 12 and 8 total 38 with the list's 2. The system message and the
// newest make 16, adding 12 gives 28, and adding 10 would give 38, so the oldest is dropped. The
// result can still exceed the budget when the system messages and the newest message alone do.
std::vector<core::Message> trim_messages(std::string_view model, std::span<const core::Message> messages,
                                         uint64_t max_tokens) {
    // The count of a list is 2 plus the sum of its messages' amounts, so each message is
    // counted once and the walk adds amounts.
    const BpeEncoding* encoding = tokenizer_for(model);
    std::vector<uint64_t> amounts;
    amounts.reserve(messages.size());
    uint64_t total = 2;
    for (const core::Message& m : messages) total += amounts.emplace_back(message_amount(encoding, m));
    if (total <= max_tokens) return {messages.begin(), messages.end()};

    std::vector<std::size_t> system, others;
    uint64_t kept_total = 2;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role == core::Role::System) {
            system.push_back(i);
            kept_total += amounts[i];
        } else {
            others.push_back(i);
        }
    }
    std::size_t first_kept = others.size();  // index into `others` of the oldest kept message
    if (!others.empty()) {
        first_kept = others.size() - 1;  // the newest is always kept
        kept_total += amounts[others.back()];
        // Stops at the first message that does not fit, even if an older one is small enough, so
        // the kept messages have no gap between them. Testing first_kept > 0 first keeps the index
        // from wrapping.
        while (first_kept > 0 && kept_total + amounts[others[first_kept - 1]] <= max_tokens) {
            --first_kept;
            kept_total += amounts[others[first_kept]];
        }
    }
    std::vector<core::Message> out;
    out.reserve(system.size() + others.size() - first_kept);
    // System messages move to the front even if they stood between others; within each group the
    // original order holds.
    for (std::size_t i : system) out.push_back(messages[i]);
    for (std::size_t k = first_kept; k < others.size(); ++k) out.push_back(messages[others[k]]);
    return out;
}

}  // namespace corvane::tokenizers
