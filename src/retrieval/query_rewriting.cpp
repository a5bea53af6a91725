/*
 * Both retrievers put one chat model call in front of a base retriever and search with the text it
 * returns. HydeRetriever works in sequence: it searches the generated passage, then optionally the
 * question, and ranks the joined lists by score. MultiQueryRetriever splits the reply into
 * paraphrases with parse_query_variations, starts one task per query and merges whatever arrives,
 * without looking at scores. A failed model call ends the first kind of retrieval, while the
 * second carries on with the plain query. Nothing is written to the members during a call; the
 * working state is local.
 */
#include "retrieval/query_rewriting.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "cache/keys.hpp"
#include "core/keyed_hash.hpp"
#include "core/score_order.hpp"
#include "core/wait_error.hpp"
#include "core/white_space.hpp"
#include "rt/task_set.hpp"

namespace corvane::retrieval {

const std::string_view kHydeSystemPrompt =
    "You are a concise subject-matter assistant. Given a user question, write a short passage (2–4 "
    "sentences) that would directly answer it. Write in the style of an encyclopedia entry — "
    "declarative sentences, domain-specific vocabulary, no hedging. Do NOT preface with 'Sure' or "
    "'Here is an answer'. Do NOT include the question. Output ONLY the hypothetical answer passage.";

// The count itself reaches the model in the User message that generate_queries formats, so a
// custom prompt need not carry it.
const std::string_view kMultiQuerySystemPrompt =
    "You are an assistant that rewrites a search query into N alternative phrasings. Output ONE "
    "phrasing per line, no numbering, no commentary, no blank lines. The phrasings should preserve "
    "the user's intent but use different words and sentence structure to maximize the chance of "
    "matching documents that use varied vocabulary.";

namespace {

using Docs = std::vector<core::Document>;

core::ChatOptions options_with(std::uint32_t max_tokens) {
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = max_tokens;
  return options;
}

// The reply's text to one System + User exchange.
core::Result<std::string> ask(const core::ChatModelPtr& llm, const std::string& system, std::string user,
                              std::uint32_t max_tokens, const rt::CancelToken& token) {
  // The configured prompt has to come first and the user text second; the reply is reduced to its
  // plain text, and model errors pass through for the callers to treat in their own way.
  std::vector<core::Message> messages;
  messages.reserve(2);
  messages.push_back(core::Message::system(system));
  messages.push_back(core::Message::user(std::move(user)));
  auto response = llm->invoke(std::move(messages), options_with(max_tokens), token);
  if (!response) return core::fail(std::move(response.error()));
  return core::message_text(response->message);
}

// `s` without its leading `prefix` (and the white space after it), or nothing when it lacks one.
std::optional<std::string_view> strip_prefix(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return std::nullopt;
  return core::trim_white_space(s.substr(prefix.size()));
}

}  // namespace

// ------------------------------------------------------------------------------------------ HyDE

HydeRetriever::HydeRetriever(RetrieverPtr base, core::ChatModelPtr llm, std::optional<std::string> system_prompt,
                             bool include_original)
    : base_(std::move(base)),
      llm_(std::move(llm)),
      system_prompt_(system_prompt ? std::move(*system_prompt) : std::string(kHydeSystemPrompt)),
      include_original_(include_original) {}

core::Result<std::string> HydeRetriever::generate_hypothetical(std::string_view query,
                                                               const rt::CancelToken& token) const {
  // The 256 tokens bound the length of the passage, which becomes the search text as a whole.
  auto reply = ask(llm_, system_prompt_, fmt::format("Question: {}", query), 256, token);
  if (!reply) return reply;
  return std::string(core::trim_white_space(*reply));
}

core::Result<Docs> HydeRetriever::retrieve(std::string_view query, std::size_t k, const rt::CancelToken& token) {
  auto hypothetical = generate_hypothetical(query, token);
  if (!hypothetical) return core::fail(std::move(hypothetical.error()));
  // The passage takes the place of the query here, even when it is empty after trimming.
  auto docs = base_->retrieve(*hypothetical, k, token);
  if (!docs) return docs;
  if (include_original_) {
    // Strictly after the first search: the two never overlap.
    auto more = base_->retrieve(query, k, token);
    // An error in the second search fails the whole call, and the documents of the first are
    // dropped with it.
    if (!more) return more;
    docs->reserve(docs->size() + more->size());
    std::move(more->begin(), more->end(), std::back_inserter(*docs));
  }

  // Ids and contents share one key set; the first copy stays.
  core::KeyedSet<std::string> seen;
  Docs kept;
  kept.reserve(docs->size());
  for (auto& d : *docs) {
    // The passage's hits come first in the list, so a document found by both searches keeps the
    // score of the first. With A 0.9, B 0.5 from the passage and B 0.7, C 0.6 from the question, B
    // stays at 0.5; for k = 2 the answer is A, C.
    if (seen.insert(d.id ? *d.id : d.content).second) kept.push_back(std::move(d));
  }
  // A missing score counts as 0.0; a NaN one ranks last (a plain `>` is no ordering once a NaN is
  // present, and could leave the best document behind it).
  std::stable_sort(kept.begin(), kept.end(), [](const core::Document& a, const core::Document& b) {
    return core::score_ranks_before(a.score.value_or(0.0f), b.score.value_or(0.0f));
  });
  // The cut has to follow the sort, since the joined list is not in score order until then. With k
  // = 0 the answer is empty, though the model and the searches have already run.
  if (kept.size() > k) kept.resize(k);
  return kept;
}

// ----------------------------------------------------------------------------------- multi-query

MultiQueryRetriever::MultiQueryRetriever(RetrieverPtr base, core::ChatModelPtr llm, std::uint64_t num_variations,
                                         bool include_original, std::optional<std::string> system_prompt)
    : base_(std::move(base)),
      llm_(std::move(llm)),
      num_variations_(num_variations),
      include_original_(include_original),
      system_prompt_(system_prompt ? std::move(*system_prompt) : std::string(kMultiQuerySystemPrompt)) {}

core::Result<std::vector<std::string>> MultiQueryRetriever::generate_queries(std::string_view query,
                                                                            const rt::CancelToken& token) const {
  auto reply = ask(llm_, system_prompt_,
                   fmt::format("Rewrite the following query into {} alternative phrasings.\n\nQuery: {}",
                               num_variations_, query),
                   512, token);
  // The prefix tells a direct caller which step failed; retrieve discards this error altogether.
  if (!reply) return core::fail(core::Error::other(fmt::format("multi_query llm: {}", reply.error().to_string())));
  return parse_query_variations(*reply);
}

core::Result<Docs> MultiQueryRetriever::retrieve(std::string_view query, std::size_t k,
                                                 const rt::CancelToken& token) {
  auto generated = generate_queries(query, token);
  // A failed generation and a reply without usable lines both end up as an empty list, and the
  // branches below make sure that at least one query remains.
  std::vector<std::string> queries = generated ? std::move(*generated) : std::vector<std::string>{};
  if (include_original_) {
    // Removing the query from the paraphrases before putting it in front keeps it from being
    // searched twice: for "a" with paraphrases "b", "a" the list becomes "a", "b". The comparison
    // is exact, so a variant in other letter case stays as a query of its own.
    std::erase(queries, query);
    queries.insert(queries.begin(), std::string(query));
  } else if (queries.empty()) {
    queries.emplace_back(query);
  }

  rt::TaskSet<core::Result<Docs>> set(token);
  for (auto& q : queries) {
    // Each task owns its query string and a shared pointer to the base, so it depends neither on
    // the local vector nor on this object. All tasks are started before the first one is awaited.
    set.spawn([base = base_, q = std::move(q), k](const rt::CancelToken& t) { return base->retrieve(q, k, t); });
  }

  // Completion order; within a branch, the base's order.
  core::KeyedSet<std::string> seen;
  Docs merged;
  std::vector<std::string> failures;
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      // Closed means that every task has been collected, which is the normal way out of the loop.
      if (done.error() == rt::Status::closed) break;
      // the caller gave up (or the wait was refused its thread); dropping the set cancels the rest
      return core::fail(core::cancelled_unless_refused(done.error(), "retrieval wait"));
    }
    // Failure comes on two levels: here the task itself gave no result, below the base retriever
    // returned an error. Both are only noted, so the other branches still count.
    if (!done->result) {
      failures.push_back(fmt::format("join: {}", done->result.error().text));
      continue;
    }
    auto& branch = *done->result;
    if (!branch) {
      failures.push_back(branch.error().to_string());
      continue;
    }
    for (auto& d : *branch) {
      // The key is computed before the document is moved away. Hashing keeps the set small when
      // documents without an id have long contents.
      if (seen.insert(d.id ? *d.id : cache::blake3_hex(d.content)).second) merged.push_back(std::move(d));
    }
  }
  // One found document is enough to hide all failures, and an empty merge without failures is a
  // normal empty answer.
  if (merged.empty() && !failures.empty()) {
    return core::fail(core::Error::other(
        fmt::format("multi_query: all {} branches failed (first: {})", failures.size(), failures.front())));
  }
  // The cut goes by arrival, so which documents survive can differ between runs when the branches
  // together find more than k.
  if (merged.size() > k) merged.resize(k);
  return merged;
}

// Each line is cleaned first and compared afterwards, so differently numbered repeats fall
// together. "- 1. foo", "2) bar", "3. foo" gives "foo", "bar": the first line loses its marker,
// then its number, and the third is a repeat.
std::vector<std::string> parse_query_variations(std::string_view text) {
  std::vector<std::string> out;
  // The set holds views into `text`, which outlives it; only accepted lines are copied into the
  // result.
  core::KeyedSet<std::string_view> accepted;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line break runs to the end of the text; pos then lands one past the
    // size and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    // Trimming also takes the "\r" of a "\r\n" break.
    std::string_view line = core::trim_white_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    for (std::string_view marker : {"- ", "* ", "\u2022 "}) {
      if (auto rest = strip_prefix(line, marker)) {
        line = *rest;
        // At most one marker is taken off, so "- * x" becomes "* x".
        break;
      }
    }
    if (line.empty()) continue;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // A number only counts as numbering when a dot or bracket and a space follow it. "2024" and
    // "3.5 inch disks" therefore stay whole, while "12) disks" becomes "disks".
    if (digits > 0 && digits < line.size()) {
      const std::string_view after = line.substr(digits);
      if (after.starts_with(". ") || after.starts_with(") ")) line = core::trim_white_space(after.substr(2));
    }
    if (line.empty()) continue;
    if (accepted.insert(line).second) out.emplace_back(line);
  }
  return out;
}

}  // namespace corvane::retrieval
