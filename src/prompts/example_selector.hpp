// Few-shot prompts and the two example selectors: greedy by token budget, and by embedding
// similarity to the query.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "core/json_value.hpp"
#include "prompts/prompt_template.hpp"

namespace corvane::prompts {

// The shared records and error types are this area's vocabulary.
using namespace core;

class FewShotChatPromptTemplate {
public:
    ChatPromptTemplate example_prompt;
    std::vector<JsonValue> examples;
    ChatPromptTemplate input_prompt;
    std::optional<std::string> system_prefix;

    FewShotChatPromptTemplate with_examples(std::vector<JsonValue> examples) &&;
    // System prefix (verbatim), each example through example_prompt, then input_prompt with `vars`.
    Result<std::vector<Message>> format(const nlohmann::json& vars) const;
};

class LengthBasedExampleSelector {
public:
    using Counter = std::function<std::uint64_t(std::string_view)>;

    std::vector<JsonValue> pool;  // in priority order
    std::vector<std::string> fields;
    std::shared_ptr<const Counter> counter;
    std::uint64_t max_tokens = 0;

    std::vector<JsonValue> select() const { return select_with_budget(max_tokens); }
    // Takes entries in pool order while the running cost stays within `budget`; stops at the
    // first entry that does not fit.
    std::vector<JsonValue> select_with_budget(std::uint64_t budget) const;
    std::uint64_t example_cost(const nlohmann::json& example) const;
};

// Shared between callers: the pool is embedded once, then every selection scores the query
// against the cached vectors.
class SemanticSimilarityExampleSelector {
public:
    SemanticSimilarityExampleSelector(std::vector<JsonValue> pool, std::string key_field,
                                      std::shared_ptr<Embeddings> embeddings);

    Result<void> warmup(const rt::CancelToken& token) const;
    // The k entries most similar to `query`, best first (equal scores in pool order).
    Result<std::vector<JsonValue>> select(std::string_view query, std::size_t k, const rt::CancelToken& token) const;
    Result<std::vector<std::string>> key_texts() const;

    const std::vector<JsonValue>& pool() const { return pool_; }
    const std::string& key_field() const { return key_field_; }
    bool warm() const;

private:
    std::vector<JsonValue> pool_;
    std::string key_field_;
    std::shared_ptr<Embeddings> embeddings_;
    mutable std::shared_mutex mutex_;
    mutable std::optional<std::vector<Vector>> cache_;
};

// Cosine similarity in 32-bit floats over the common prefix of the two vectors; 0 when either
// has no magnitude there.
float cosine_prefix(const Vector& a, const Vector& b);

}  // namespace corvane::prompts
