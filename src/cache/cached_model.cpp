/*
 * Answers chat and embedding requests from a cache and calls the wrapped model for what the cache
 * lacks. On the chat side, invoke and try_hit_at_once build the same key, so either finds what
 * invoke stored. On the embedding side, both embed methods go through lookup, which also hands
 * back the key it settled on; a fresh vector must be stored under that key, not under a newly
 * built one.
 */
#include "cache/cached_model.hpp"

#include <fmt/core.h>

#include "cache/keys.hpp"
#include "core/trace.hpp"

namespace corvane::cache {
namespace {

constexpr std::string_view kTarget = "corvane_cache::cached_model";

}  // namespace

core::Result<core::ChatResponse> CachedChatModel::invoke(std::vector<core::Message> messages,
                                                         const core::ChatOptions& options,
                                                         const rt::CancelToken& token) {
  namespace trace = core::trace;
  // The key has to be built before the messages are moved into the inner call below.
  const std::string key = llm_cache_key(inner_->name(), messages, options);
  const std::string_view short_key = std::string_view(key).substr(0, 16);
  auto hit = cache_->get(key, token);
  // Two layers are tested in turn: the outer result says whether the lookup worked, the inner
  // optional whether there was an entry.
  if (!hit) return core::fail(std::move(hit.error()));
  if (*hit) {
    if (trace::enabled(trace::Level::Trace, kTarget))
      trace::event(trace::Level::Trace, kTarget, "cache hit", {{"key", short_key}});
    return std::move(**hit);
  }
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "cache miss \u2014 calling upstream", {{"key", short_key}});
  auto response = inner_->invoke(std::move(messages), options, token);
  if (!response) return response;
  // The response is passed as a copy because it is still returned afterwards, even when the store
  // fails.
  if (auto stored = cache_->put(key, *response, token); !stored) {
    if (trace::enabled(trace::Level::Warn, kTarget)) {
      const std::string text = stored.error().to_string();
      trace::event(trace::Level::Warn, kTarget, "cache put failed (non-fatal)", {{"error", text}});
    }
  }
  return response;
}

std::optional<core::ChatResponse> CachedChatModel::try_hit_at_once(const std::vector<core::Message>& messages,
                                                                   const core::ChatOptions& options) {
  if (!cache_->answers_at_once()) return std::nullopt;
  const std::string key = llm_cache_key(inner_->name(), messages, options);
  auto hit = cache_->get(key, {});
  // A failed lookup looks like a miss here; the caller then runs invoke, which looks up again and
  // can report the error.
  if (!hit || !*hit) return std::nullopt;
  if (core::trace::enabled(core::trace::Level::Trace, kTarget))
    core::trace::event(core::trace::Level::Trace, kTarget, "cache hit", {{"key", std::string_view(key).substr(0, 16)}});
  return std::move(**hit);
}

core::Result<core::EventStreamPtr> CachedChatModel::stream(std::vector<core::Message> messages,
                                                           const core::ChatOptions& options,
                                                           const rt::CancelToken& token) {
  return inner_->stream(std::move(messages), options, token);
}

// Tries the plain key first. If the inner embedder reports width 3 and the plain key holds 5
// floats, the result is whatever the key for width 3 holds; on a miss there, that key goes back to
// the caller, so the 5-float entry is not overwritten.
core::Result<CachedEmbeddings::Lookup> CachedEmbeddings::lookup(std::string_view text, const rt::CancelToken& token) {
  Lookup out{std::nullopt, embedding_cache_key(namespace_, text)};
  auto hit = cache_->get(out.key, token);
  if (!hit) return core::fail(std::move(hit.error()));
  if (!*hit) return out;
  const std::size_t width = inner_->dimensions();
  // A width of 0 means that the embedder reports none, so a vector of any length is accepted.
  if (width == 0 || (*hit)->size() == width) {
    out.vector = std::move(**hit);
    return out;
  }
  // An embedder of the same name but another width wrote the plain key (the cache is shared):
  // this width keeps its own entry, and a vector of the other size is never served.
  out.key = sized_embedding_cache_key(namespace_, width, text);
  auto own = cache_->get(out.key, token);
  if (!own) return core::fail(std::move(own.error()));
  if (*own) out.vector = std::move(**own);
  return out;
}

core::Result<core::Vector> CachedEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  auto found = lookup(text, token);
  if (!found) return core::fail(std::move(found.error()));
  if (found->vector) return std::move(*found->vector);
  auto vector = inner_->embed_query(text, token);
  if (!vector) return vector;
  // Unlike in the chat wrapper, a failed store loses the fresh vector and the caller gets the
  // error.
  if (auto stored = cache_->put(found->key, *vector, token); !stored) return core::fail(std::move(stored.error()));
  return vector;
}

core::Result<std::vector<core::Vector>> CachedEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                          const rt::CancelToken& token) {
  // Sized up front so that hits and misses can be written by position. With texts a, b, c and only
  // b cached, miss_positions is 0, 2, and the second fresh vector lands in out[2].
  std::vector<core::Vector> out(texts.size());
  if (texts.empty()) return out;
  std::vector<std::size_t> miss_positions;
  std::vector<std::string> miss_texts;
  std::vector<std::string> miss_keys;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto found = lookup(texts[i], token);
    if (!found) return core::fail(std::move(found.error()));
    if (found->vector) {
      out[i] = std::move(*found->vector);
      continue;
    }
    miss_positions.push_back(i);
    miss_texts.push_back(texts[i]);
    miss_keys.push_back(std::move(found->key));
  }
  // When every text was a hit, the inner embedder is not called at all.
  if (miss_texts.empty()) return out;
  auto fresh = inner_->embed_documents(miss_texts, token);
  if (!fresh) return core::fail(std::move(fresh.error()));
  // The loop below indexes the fresh vectors by miss number, so the counts must agree before it
  // starts.
  if (fresh->size() != miss_texts.size())
    return core::fail(core::Error::other(fmt::format("CachedEmbeddings: inner returned {} embeddings for {} texts",
                                                     fresh->size(), miss_texts.size())));
  for (std::size_t k = 0; k < miss_texts.size(); ++k) {
    // The store takes a copy, and only then is the vector moved to the output; the other order
    // would store a moved-from vector. A failure at one vector leaves the earlier ones in the
    // cache.
    if (auto stored = cache_->put(miss_keys[k], (*fresh)[k], token); !stored)
      return core::fail(std::move(stored.error()));
    out[miss_positions[k]] = std::move((*fresh)[k]);
  }
  return out;
}

}  // namespace corvane::cache
