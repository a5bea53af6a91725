// Self-query retrieval: a chat model, asked for structured output, splits a question into search
// words and a metadata filter (attribute -> value); the words are embedded and the store is
// searched under that filter.
//
// What a reply may hold is read leniently: a missing or non-string "query" is the empty text, a
// missing or non-object "filter" is no filter, and a null filter member means "not constrained"
// (it is dropped). Names and values are not checked against the declared attributes. The
// retriever is immutable and serves concurrent calls; it adds no error text of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"
#include "retrieval/retriever.hpp"
#include "retrieval/vector_store.hpp"

namespace corvane::retrieval {

// One declared metadata attribute. `type` is a JSON Schema type word, copied into the prompt and
// the schema unchanged.
struct SelfQueryAttribute {
  std::string name;
  std::string description;
  std::string type;
};

// The system prompt used when the caller gives none.
extern const std::string_view kSelfQuerySystemPrompt;
// The schema name the structured-output errors quote.
inline constexpr std::string_view kSelfQuerySchemaName = "SelfQueryExtraction";

// The user message: the corpus description, one line per attribute, the question.
std::string self_query_prompt(std::string_view document_contents, const std::vector<SelfQueryAttribute>& attributes,
                              std::string_view question);
// The JSON Schema of the extraction: {"query": string, "filter": {one property per attribute}}; of
// two attributes with the same name the later one is kept.
nlohmann::json self_query_schema(const std::vector<SelfQueryAttribute>& attributes);

struct SelfQueryExtraction {
  std::string query;           // as the model wrote it, possibly empty
  MetadataFilter filter;       // a JSON object, possibly empty; never holds null values
};

// The extraction read from the model's JSON value (see the file comment).
SelfQueryExtraction read_self_query_reply(const nlohmann::json& reply);

// A model's filter must stay a conjunction of equalities on every store: a key, or a key anywhere
// inside a value, that begins with "$" is refused with InvalidInput.
core::Result<void> check_equality_filter(const MetadataFilter& filter);

class SelfQueryRetriever final : public Retriever {
 public:
  SelfQueryRetriever(std::string document_contents, std::vector<SelfQueryAttribute> attributes,
                     std::string system_prompt, core::EmbeddingsPtr embeddings, VectorStorePtr store,
                     core::ChatModelPtr llm);

  // One structured-output call (temperature 0, max_tokens 512); its errors pass unchanged.
  core::Result<SelfQueryExtraction> extract_query_and_filter(std::string_view question,
                                                             const rt::CancelToken& token) const;
  // Extraction, the equality check of its filter, then `embed_query` of the extracted words (the
  // question itself when they are blank), then one search with k and the filter (none when it is
  // empty). The store's answer unchanged.
  core::Result<std::vector<core::Document>> retrieve(std::string_view question, std::size_t k,
                                                     const rt::CancelToken& token) override;

 private:
  std::string document_contents_;
  std::vector<SelfQueryAttribute> attributes_;
  std::string system_prompt_;
  core::EmbeddingsPtr embeddings_;
  VectorStorePtr store_;
  core::ChatModelPtr llm_;
};

}  // namespace corvane::retrieval
