/*
 * Narrows retrieved documents to what matters for a query. One compressor asks a chat model, one
 * task per document, for the relevant text; another scores documents by embedding similarity
 * against a threshold; a pipeline feeds each step's output to the next. The retriever at the end
 * fetches more candidates than asked for, compresses them and cuts the result to size. Document
 * lists are moved from stage to stage, and a stage that returns an error ends the call.
 */
#include "retrieval/compressors.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/core.h>

#include "core/score_order.hpp"
#include "core/wait_error.hpp"
#include "core/white_space.hpp"
#include "net/headers.hpp"
#include "retrieval/fanout.hpp"
#include "rt/task_set.hpp"

namespace corvane::retrieval {

using Docs = std::vector<core::Document>;

std::string extract_user_text(std::string_view query, std::string_view content) {
  return fmt::format("Query: {}\n\nDocument:\n{}", query, content);
}

// Expects text already trimmed. "no_output" drops the document, since case is ignored, but
// "NO_OUTPUT: nothing found" is kept as an extract.
bool extract_reply_keeps(std::string_view trimmed) {
  return !trimmed.empty() && !net::iequals(trimmed, "NO_OUTPUT");
}

// ---------------------------------------------------------------------------- LlmExtractCompressor

LlmExtractCompressor::LlmExtractCompressor(core::ChatModelPtr llm, std::string prompt, std::size_t max_concurrency)
    : llm_(std::move(llm)), prompt_(std::move(prompt)), max_concurrency_(std::max<std::size_t>(max_concurrency, 1)) {}

namespace {

// What the extraction tasks of one call share; abandoned tasks keep it alive on their own. The
// tasks only read it; the documents are moved out once every task has finished.
struct ExtractJob {
  core::ChatModelPtr llm;
  std::string prompt;
  // An owned copy, because an abandoned task may outlive the buffer behind the caller's
  // string_view.
  std::string query;
  Docs docs;
};

// The reply text of document i, or the model's error (which only drops the document).
core::Result<std::string> extract_one(const ExtractJob& job, std::size_t i, const rt::CancelToken& token) {
  std::vector<core::Message> messages{core::Message::system(job.prompt),
                                      core::Message::user(extract_user_text(job.query, job.docs[i].content))};
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = 1024;
  auto reply = job.llm->invoke(std::move(messages), options, token);
  if (!reply) return core::fail(std::move(reply.error()));
  return core::message_text(reply->message);
}

}  // namespace

core::Result<Docs> LlmExtractCompressor::compress(std::string_view query, Docs docs, const rt::CancelToken& token) {
  if (docs.empty()) return Docs{};
  auto job = std::make_shared<ExtractJob>();
  job->llm = llm_;
  job->prompt = prompt_;
  job->query = std::string(query);
  job->docs = std::move(docs);

  const std::size_t n = job->docs.size();
  const rt::Semaphore gate = fan_out_gate(max_concurrency_, n);
  rt::TaskSet<core::Result<std::string>> set(token);
  for (std::size_t i = 0; i < n; ++i) {
    // Capturing the shared pointer by value is what keeps the job alive for a task that outlasts
    // this call.
    set.spawn_gated(gate, [job, i](const rt::CancelToken& t) { return extract_one(*job, i, t); });
  }
  // Slots by position: the output order never depends on which call finished first.
  std::vector<std::optional<core::Result<std::string>>> replies(n);
  // Runs until the set reports closed, meaning that no task is left to join; only then may the
  // documents be moved out of the job.
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      if (done.error() == rt::Status::closed) break;
      return core::fail(core::wait_error(done.error(), "compress join"));  // the set aborts the rest
    }
    // A task that itself failed ends the whole call, unlike a model error, which arrives as a
    // value inside the result and costs one document.
    if (!done->result) {
      return core::fail(core::Error::other(fmt::format("compress join: {}", done->result.error().text)));
    }
    // Tasks were spawned in document order, so the task index is also the document's position.
    replies[done->index].emplace(std::move(*done->result));
  }

  Docs out;
  for (std::size_t i = 0; i < n; ++i) {
    auto& reply = replies[i];
    if (!reply || !*reply) continue;  // a failed call drops its document, unreported
    const std::string_view trimmed = core::trim_white_space(**reply);
    if (!extract_reply_keeps(trimmed)) continue;
    // Moving the whole document keeps its other fields; only the content is replaced by the
    // extract.
    core::Document doc = std::move(job->docs[i]);
    doc.content = std::string(trimmed);
    out.push_back(std::move(doc));
  }
  return out;
}

// ---------------------------------------------------------------------- EmbeddingsFilterCompressor

float filter_similarity(std::span<const float> q, std::span<const float> v) {
  // Cosine similarity over the shared leading components when the lengths differ. For (3, 4) and
  // (4, 3) the dot product is 24 and both norms are 5, giving 24 / 25 = 0.96.
  const std::size_t n = std::min(q.size(), v.size());
  float dot = 0.0f, nq = 0.0f, nv = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    dot = dot + q[j] * v[j];
    nq = nq + q[j] * q[j];
    nv = nv + v[j] * v[j];
  }
  const float d = std::sqrt(nq) * std::sqrt(nv);
  // A zero or empty vector scores 0 instead of dividing by zero, so it passes only a threshold of
  // 0 or below.
  return d == 0.0f ? 0.0f : dot / d;
}

core::Result<Docs> EmbeddingsFilterCompressor::compress(std::string_view query, Docs docs,
                                                        const rt::CancelToken& token) {
  if (docs.empty()) return Docs{};
  auto q = embeddings_->embed_query(query, token);
  if (!q) return core::fail(std::move(q.error()));
  // The contents go to the embedder and come back, uncopied.
  std::vector<std::string> contents;
  contents.reserve(docs.size());
  for (auto& d : docs) contents.push_back(std::move(d.content));
  auto vectors = embeddings_->embed_documents(contents, token);
  if (!vectors) return core::fail(std::move(vectors.error()));
  // Puts each text back by position; until here the documents have no usable content, which is why
  // the error return above must not hand them out.
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].content = std::move(contents[i]);
  // Guards the indexing below, which reads one vector per document. Surplus vectors are ignored.
  if (vectors->size() < docs.size()) {
    return core::fail(core::Error::other(fmt::format("embeddings filter: embedder returned {} vectors for {} documents",
                                                     vectors->size(), docs.size())));
  }
  Docs out;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const float s = filter_similarity(*q, (*vectors)[i]);
    if (!(s >= threshold_)) continue;  // NaN never passes
    core::Document doc = std::move(docs[i]);
    doc.score = s;
    out.push_back(std::move(doc));
  }
  // Each kept document was given a score above, so the dereferences are valid. Being stable, the
  // sort leaves equally ranked documents in their input order.
  std::stable_sort(out.begin(), out.end(), [](const core::Document& a, const core::Document& b) {
    return core::score_ranks_before(*a.score, *b.score);
  });
  return out;
}

// ------------------------------------------------------------------------------ PipelineCompressor

core::Result<Docs> PipelineCompressor::compress(std::string_view query, Docs docs, const rt::CancelToken& token) {
  // With no steps the documents come back unchanged. Order matters, since each step sees only what
  // the previous one kept.
  for (const auto& step : steps_) {
    auto next = step->compress(query, std::move(docs), token);
    if (!next) return next;
    docs = std::move(*next);
    if (docs.empty()) break;  // nothing left to compress: no point running the later steps
  }
  return docs;
}

// ------------------------------------------------------------------ ContextualCompressionRetriever

ContextualCompressionRetriever::ContextualCompressionRetriever(RetrieverPtr base, CompressorPtr compressor,
                                                               std::size_t over_fetch_factor)
    : base_(std::move(base)),
      compressor_(std::move(compressor)),
      over_fetch_factor_(std::max<std::size_t>(over_fetch_factor, 1)) {}

core::Result<Docs> ContextualCompressionRetriever::retrieve(std::string_view query, std::size_t k,
                                                            const rt::CancelToken& token) {
  // With k = 5 and a factor of 4, 20 candidates are requested, leaving the compressor room to drop
  // some. The multiplication saturates because a wrapped product could ask for fewer than k.
  auto candidates = base_->retrieve(query, saturating_mul(k, over_fetch_factor_), token);
  if (!candidates) return candidates;
  auto kept = compressor_->compress(query, std::move(*candidates), token);
  if (!kept) return kept;
  // Cuts from the end, so the order the compressor returned decides which documents survive. Fewer
  // than k may remain; no second fetch makes up the difference.
  if (kept->size() > k) kept->resize(k);
  return kept;
}

}  // namespace corvane::retrieval
