/*
 * Assembles few-shot message lists and picks the examples that go into them. The template renders
 * one prompt per example, then the input prompt, and joins their messages into one list. One
 * selector adds up token costs until the budget is passed; the other ranks the pool by cosine
 * similarity between the query's vector and cached pool vectors. The cache is filled by warmup,
 * which select runs itself when nothing is stored yet, and vector i belongs to pool entry i.
 */
#include "prompts/example_selector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/score_order.hpp"

namespace corvane::prompts {

FewShotChatPromptTemplate FewShotChatPromptTemplate::with_examples(std::vector<JsonValue> new_examples) && {
    examples = std::move(new_examples);
    return std::move(*this);
}

Result<std::vector<Message>> FewShotChatPromptTemplate::format(const nlohmann::json& vars) const {
    std::vector<Message> out;
    if (system_prefix) out.push_back(Message::system(*system_prefix));
    for (std::size_t i = 0; i < examples.size(); ++i) {
        // The example itself is the variable set here; `vars` reaches only input_prompt below. The
        // first failing example ends the call, and its index in the message counts from 0.
        auto value = example_prompt.format(examples[i].get());
        if (!value) return fail(Error::other(fmt::format("few-shot: rendering example {} failed: {}", i, value.error().to_string())));
        auto messages = value->to_messages();
        if (!messages) {
            return fail(Error::other(fmt::format(
                "few-shot: example {} declared a placeholder slot — not supported in example_prompt (use plain templated parts only): {}",
                i, messages.error().to_string())));
        }
        for (auto& m : *messages) out.push_back(std::move(m));
    }
    auto value = input_prompt.format(vars);
    if (!value) return fail(std::move(value.error()));
    auto messages = value->to_messages();
    if (!messages) {
        return fail(Error::other(fmt::format(
            "few-shot: input_prompt declared a placeholder slot — not supported (placeholders fall through unfilled): {}",
            messages.error().to_string())));
    }
    for (auto& m : *messages) out.push_back(std::move(m));
    return out;
}

// Joins the string fields with spaces, in the order of `fields`, and counts the result: with
// fields q, a the example {"q":"hi","a":"yo","n":3} is counted as "hi yo". A non-object is counted
// as empty text. `counter` must be set, as it is dereferenced unchecked.
std::uint64_t LengthBasedExampleSelector::example_cost(const nlohmann::json& example) const {
    std::string text;
    if (example.is_object()) {
        for (const auto& field : fields) {
            auto it = example.find(field);
            if (it == example.end() || !it->is_string()) continue;
            if (!text.empty()) text.push_back(' ');
            text += it->get_ref<const std::string&>();
        }
    }
    return (*counter)(text);
}

std::vector<JsonValue> LengthBasedExampleSelector::select_with_budget(std::uint64_t budget) const {
    std::vector<JsonValue> out;
    std::uint64_t total = 0;
    for (const auto& example : pool) {
        std::uint64_t cost = example_cost(example.get());
        // The sum stops at the 64-bit maximum instead of wrapping. With total 10 and a cost 5
        // below that maximum, wrapping would give 4 and pass the budget check.
        std::uint64_t next = cost > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                                       : total + cost;
        // An exact fit is taken. With budget 10 and costs 4, 7, 2 only the first entry is
        // returned; the 2 is not tried.
        if (next > budget) break;
        out.push_back(example);
        total = next;
    }
    return out;
}

SemanticSimilarityExampleSelector::SemanticSimilarityExampleSelector(std::vector<JsonValue> pool, std::string key_field,
                                                                     std::shared_ptr<Embeddings> embeddings)
    : pool_(std::move(pool)), key_field_(std::move(key_field)), embeddings_(std::move(embeddings)) {}

// An empty list of vectors counts as warm too; warmup stores one for an empty pool without calling
// the embedder.
bool SemanticSimilarityExampleSelector::warm() const {
    std::shared_lock lock(mutex_);
    return cache_.has_value();
}

// Texts come out in pool order, so vectors can be matched back by index. One entry without a
// string under key_field_ fails the whole call.
Result<std::vector<std::string>> SemanticSimilarityExampleSelector::key_texts() const {
    std::vector<std::string> texts;
    texts.reserve(pool_.size());
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        const nlohmann::json& entry = pool_[i].get();
        auto it = entry.is_object() ? entry.find(key_field_) : entry.end();
        if (!entry.is_object() || it == entry.end()) {
            return fail(Error::invalid_input(fmt::format("example {} missing field `{}` (key_field for selector)", i, key_field_)));
        }
        if (!it->is_string()) {
            return fail(Error::invalid_input(fmt::format("example {} field `{}` is not a string", i, key_field_)));
        }
        texts.push_back(it->get<std::string>());
    }
    return texts;
}

Result<void> SemanticSimilarityExampleSelector::warmup(const rt::CancelToken& token) const {
    if (warm()) return {};
    auto texts = key_texts();
    if (!texts) return fail(std::move(texts.error()));
    std::vector<Vector> vectors;
    if (!pool_.empty()) {
        // No lock is held while the embedder works; overlapping warm-ups both embed, last store wins.
        auto embedded = embeddings_->embed_documents(*texts, token);
        if (!embedded) return fail(std::move(embedded.error()));
        // select reads pool_ at a vector's index, so the counts must agree before anything is
        // cached.
        if (embedded->size() != pool_.size()) {
            return fail(Error::other(fmt::format("embeddings provider returned {} vectors for {} pool entries", embedded->size(), pool_.size())));
        }
        vectors = std::move(*embedded);
    }
    std::unique_lock lock(mutex_);
    cache_ = std::move(vectors);
    return {};
}

// For (3, 4) and (6, 8, 5) the third component is ignored: dot is 50, the squared lengths are 25
// and 100, and 50 / (5 * 10) gives 1.
float cosine_prefix(const Vector& a, const Vector& b) {
    std::size_t n = std::min(a.size(), b.size());
    float dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Without this exit a zero vector would divide 0 by 0 and score NaN.
    if (n == 0 || aa == 0.0f || bb == 0.0f) return 0.0f;
    return dot / (std::sqrt(aa) * std::sqrt(bb));
}

Result<std::vector<JsonValue>> SemanticSimilarityExampleSelector::select(std::string_view query, std::size_t k,
                                                                         const rt::CancelToken& token) const {
    if (k == 0 || pool_.empty()) return std::vector<JsonValue>{};
    if (!warm()) {
        if (auto r = warmup(token); !r) return fail(std::move(r.error()));
    }
    auto q = embeddings_->embed_query(query, token);
    if (!q) return fail(std::move(q.error()));
    // Taken after the query is embedded, so that call does not hold up a warm-up's store. It is
    // held to the end because `vectors` refers into cache_, which an overlapping warm-up may
    // replace.
    std::shared_lock lock(mutex_);
    const auto& vectors = *cache_;
    // Each score carries its pool index, so the entry can still be found after sorting.
    std::vector<std::pair<float, std::size_t>> scored;
    scored.reserve(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) scored.emplace_back(cosine_prefix(*q, vectors[i]), i);
    // NaN scores (from non-finite components) sort last instead of breaking the ordering.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& x, const auto& y) { return core::score_ranks_before(x.first, y.first); });
    std::vector<JsonValue> out;
    std::size_t n = std::min(k, scored.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(pool_[scored[i].second]);
    return out;
}

}  // namespace corvane::prompts
