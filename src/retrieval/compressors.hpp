// Compression of retrieved documents: a compressor takes the candidates a retriever found for a
// query and keeps what is worth passing on to a model (fewer documents, shorter ones, or both).
//
//   LlmExtractCompressor        a chat model copies out the relevant sentences of each document,
//                               one call per document in parallel; "NO_OUTPUT" drops it
//   EmbeddingsFilterCompressor  keeps documents whose cosine similarity to the query reaches a
//                               threshold, best first, scored by that similarity
//   PipelineCompressor          runs compressors one after the other; an empty list stops it
//   ContextualCompressionRetriever
//                               a base retriever over-fetches and a compressor cuts the
//                               candidates down to k
//
// Every one is immutable after construction, shared through std::shared_ptr and serves
// concurrent calls. Nothing throws.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces.hpp"
#include "retrieval/retriever.hpp"

namespace corvane::retrieval {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Takes the documents over and returns those worth keeping for `query`, possibly rewritten.
  virtual core::Result<std::vector<core::Document>> compress(std::string_view query,
                                                             std::vector<core::Document> docs,
                                                             const rt::CancelToken& token) = 0;
};

using CompressorPtr = std::shared_ptr<Compressor>;

// The system prompt of an extraction when the caller gives none.
inline constexpr std::string_view kDefaultExtractPrompt =
    "Given the following query and document, extract ONLY the verbatim sentences from the document that are "
    "directly relevant to answering the query. Preserve the original wording. If NO sentences are relevant, "
    "output exactly: NO_OUTPUT";

// The user message of one extraction call.
std::string extract_user_text(std::string_view query, std::string_view content);

// What a trimmed extraction reply means for its document: false when it drops it (an empty reply,
// or exactly "NO_OUTPUT" with ASCII case ignored). `trimmed` has no surrounding white space.
bool extract_reply_keeps(std::string_view trimmed);

// One model call per document (System: prompt, User: query and content; temperature 0.0,
// max_tokens 1024), at most max_concurrency in flight. A failed call drops its document silently;
// only a task that cannot be joined fails the call ("compress join: {}"). Output in input order.
class LlmExtractCompressor : public Compressor {
 public:
  // A max_concurrency of 0 counts as 1.
  LlmExtractCompressor(core::ChatModelPtr llm, std::string prompt = std::string(kDefaultExtractPrompt),
                       std::size_t max_concurrency = 8);
  const std::string& prompt() const { return prompt_; }
  std::size_t max_concurrency() const { return max_concurrency_; }
  core::Result<std::vector<core::Document>> compress(std::string_view query, std::vector<core::Document> docs,
                                                     const rt::CancelToken& token) override;

 private:
  core::ChatModelPtr llm_;
  std::string prompt_;
  std::size_t max_concurrency_;
};

// The similarity the filter uses: over the first min(len q, len v) positions in 32-bit floats,
// dot / (√nq × √nv), and 0 when that product is 0 (not clamped; NaN stays NaN).
float filter_similarity(std::span<const float> q, std::span<const float> v);

// Embeds the query, then all contents in one call; keeps a document whose similarity is ≥ the
// threshold (never NaN) with the similarity as its score; stable sort, highest first. An embedder
// that answers with fewer vectors than documents fails the call (extra vectors are ignored).
class EmbeddingsFilterCompressor : public Compressor {
 public:
  EmbeddingsFilterCompressor(core::EmbeddingsPtr embeddings, float similarity_threshold)
      : embeddings_(std::move(embeddings)), threshold_(similarity_threshold) {}
  float similarity_threshold() const { return threshold_; }
  core::Result<std::vector<core::Document>> compress(std::string_view query, std::vector<core::Document> docs,
                                                     const rt::CancelToken& token) override;

 private:
  core::EmbeddingsPtr embeddings_;
  float threshold_;
};

// No steps: the input unchanged. Otherwise each step on the previous one's list (the first step
// runs even on an empty input); an empty list skips the rest; the first error ends it.
class PipelineCompressor : public Compressor {
 public:
  explicit PipelineCompressor(std::vector<CompressorPtr> steps) : steps_(std::move(steps)) {}
  std::size_t size() const { return steps_.size(); }
  core::Result<std::vector<core::Document>> compress(std::string_view query, std::vector<core::Document> docs,
                                                     const rt::CancelToken& token) override;

 private:
  std::vector<CompressorPtr> steps_;
};

// Asks the base for k × over_fetch_factor documents (saturating), compresses them and returns the
// compressor's first k, in its order and with its contents and scores.
class ContextualCompressionRetriever : public Retriever {
 public:
  // An over_fetch_factor of 0 counts as 1.
  ContextualCompressionRetriever(RetrieverPtr base, CompressorPtr compressor, std::size_t over_fetch_factor = 2);
  std::size_t over_fetch_factor() const { return over_fetch_factor_; }
  core::Result<std::vector<core::Document>> retrieve(std::string_view query, std::size_t k,
                                                     const rt::CancelToken& token) override;

 private:
  RetrieverPtr base_;
  CompressorPtr compressor_;
  std::size_t over_fetch_factor_;
};

}  // namespace corvane::retrieval
