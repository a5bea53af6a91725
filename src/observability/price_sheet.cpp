/*
 * Finds the price of a model by its exact name or, failing that, by the longest sheet name
 * contained in it, and supplies a built-in sheet. An exact hit costs one hash lookup; otherwise
 * the model is lower-cased once and the whole sheet is scanned. Sheet names are folded while they
 * are compared, so a sheet may hold capitals.
 */
#include "observability/price_sheet.hpp"

#include <algorithm>
#include <string>

namespace corvane::observability {
namespace {

// Changes A to Z only, independent of the locale; UTF-8 bytes pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The haystack must already be lower-case, since only the needle is folded here.
bool contains_ascii_lower(std::string_view haystack_lower, std::string_view needle) {
    if (needle.size() > haystack_lower.size()) return false;
    if (needle.empty()) return true;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto it = std::search(haystack_lower.begin(), haystack_lower.end(), needle.begin(), needle.end(),
                          [&](char h, char n) { return h == lower(n); });
    return it != haystack_lower.end();
}

}  // namespace

std::optional<Price> lookup(const PriceSheet& sheet, std::string_view model) {
    if (sheet.empty()) return std::nullopt;
    // This match is case-sensitive, so in a sheet holding both "GPT-4" and "gpt-4" the spelling
    // the caller used decides.
    if (auto it = sheet.find(std::string(model)); it != sheet.end()) return it->second;
    const std::string lowered = ascii_lower(model);
    const PriceSheet::value_type* best = nullptr;
    for (const auto& entry : sheet) {
        // Only a strictly longer name can replace the best so far, and testing the length first
        // saves the substring search. For "gpt-4o-mini-2024-07-18" the names "gpt-4", "gpt-4o" and
        // "gpt-4o-mini" all match, and the last wins in whatever order they come up.
        if (best && entry.first.size() <= best->first.size()) continue;
        if (contains_ascii_lower(lowered, entry.first)) best = &entry;
    }
    if (!best) return std::nullopt;
    return best->second;
}

// Each entry is {input, output}. The order of the lines is irrelevant, but a new name also catches
// every model that contains it and no longer name.
PriceSheet default_price_sheet() {
    return PriceSheet{
        {"gpt-4o-mini", {0.15, 0.6}},
        {"gpt-4o", {2.5, 10}},
        {"gpt-4-turbo", {10, 30}},
        {"gpt-4", {30, 60}},
        {"gpt-3.5-turbo", {0.5, 1.5}},
        {"o1-mini", {3, 12}},
        {"o1", {15, 60}},
        {"o3-mini", {1.1, 4.4}},
        {"text-embedding-3-large", {0.13, 0}},
        {"text-embedding-3-small", {0.02, 0}},
        {"claude-haiku-4", {1, 5}},
        {"claude-sonnet-4", {3, 15}},
        {"claude-opus-4-7", {15, 75}},
        {"claude-opus-4", {15, 75}},
        {"claude-3-5-sonnet", {3, 15}},
        {"claude-3-5-haiku", {0.8, 4}},
        {"claude-3-opus", {15, 75}},
        {"claude-3-sonnet", {3, 15}},
        {"claude-3-haiku", {0.25, 1.25}},
        {"gemini-2.0-flash", {0.075, 0.3}},
        {"gemini-1.5-flash", {0.075, 0.3}},
        {"gemini-1.5-pro", {1.25, 5}},
        {"text-embedding-004", {0.025, 0}},
        {"command-r-plus", {2.5, 10}},
        {"command-r", {0.15, 0.6}},
        {"embed-english-v3", {0.1, 0}},
        {"embed-multilingual-v3", {0.1, 0}},
        {"voyage-3-large", {0.18, 0}},
        {"voyage-3", {0.06, 0}},
        {"rerank-2-lite", {0.02, 0}},
        {"rerank-2", {0.05, 0}},
        {"jina-embeddings-v3", {0.018, 0}},
        {"jina-reranker-v2", {0.018, 0}},
        {"llama-3.3-70b", {0.59, 0.79}},
        {"llama-3.1-70b", {0.59, 0.79}},
        {"llama-3.1-8b", {0.05, 0.08}},
        {"mixtral-8x7b", {0.5, 0.5}},
        {"mixtral-8x22b", {1.2, 1.2}},
        {"mistral-large", {2, 6}},
        {"mistral-small", {0.2, 0.6}},
        {"codestral", {0.3, 0.9}},
        {"pixtral-large", {2, 6}},
        {"deepseek-chat", {0.27, 1.1}},
        {"deepseek-reasoner", {0.55, 2.19}},
        {"grok-2", {2, 10}},
        {"titan-embed-text-v2", {0.02, 0}},
        {"titan-embed-text-v1", {0.1, 0}},
    };
}

}  // namespace corvane::observability
