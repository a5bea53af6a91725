// Retrievers that let a chat model rewrite the query before a base retriever runs.
//
// HydeRetriever: the model writes a short passage that would answer the question; that passage (and,
// by default, the question too, strictly afterwards) is searched; the lists are merged without
// duplicates (key: id, else content), sorted by score (missing = 0.0) and cut to k.
//
// MultiQueryRetriever: the model writes paraphrases, one per line; the base runs once per query, all
// at once as runtime tasks; documents are merged in the order the branches finish, without
// duplicates (key: id, else the lowercase hex BLAKE3 digest of the content), and cut to k.
//
// Both are immutable after construction and serve concurrent calls. Every model call sends one
// System message (the configured prompt, also when empty) and one User message, temperature 0.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces.hpp"
#include "retrieval/retriever.hpp"

namespace corvane::retrieval {

// The prompts used when the caller gives none.
extern const std::string_view kHydeSystemPrompt;        // 373 bytes
extern const std::string_view kMultiQuerySystemPrompt;  // 322 bytes; its "N" is literal

class HydeRetriever : public Retriever {
 public:
  HydeRetriever(RetrieverPtr base, core::ChatModelPtr llm, std::optional<std::string> system_prompt = std::nullopt,
                bool include_original = true);

  // The model's answer passage, trimmed of white space at both ends (possibly empty). A model error
  // is returned unchanged.
  core::Result<std::string> generate_hypothetical(std::string_view query, const rt::CancelToken& token) const;
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) override;

 private:
  RetrieverPtr base_;
  core::ChatModelPtr llm_;
  std::string system_prompt_;
  bool include_original_;
};

class MultiQueryRetriever : public Retriever {
 public:
  // `num_variations` only goes into the prompt; whatever the model returns is used.
  MultiQueryRetriever(RetrieverPtr base, core::ChatModelPtr llm, std::uint64_t num_variations = 4,
                      bool include_original = true, std::optional<std::string> system_prompt = std::nullopt);

  // The parsed paraphrases (the query itself is not added). A model error becomes the Other error
  // "multi_query llm: {}".
  core::Result<std::vector<std::string>> generate_queries(std::string_view query, const rt::CancelToken& token) const;
  // A model failure is dropped here: the query alone is searched. Fails only when no document was
  // found and some branch failed: "multi_query: all {} branches failed (first: {})".
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) override;

 private:
  RetrieverPtr base_;
  core::ChatModelPtr llm_;
  std::uint64_t num_variations_;
  bool include_original_;
  std::string system_prompt_;
};

// One query per non-blank line, trimmed; one leading "- ", "* " or "• " marker and then a leading
// "<digits>. " or "<digits>) " number are removed; exact repeats are dropped; the reply's order is kept.
std::vector<std::string> parse_query_variations(std::string_view text);

}  // namespace corvane::retrieval
