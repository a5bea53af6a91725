/*
 * Condenses chat messages into a summary with one model request and uses that to shorten two kinds
 * of memory. Each compaction moves its oldest messages out, passes them with the earlier summary
 * to summarize_conversation, and stores the reply as the new summary. Since the earlier summary is
 * part of each request, facts from older rounds can carry over although their messages are gone.
 */
#include "memory/summarizer.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace corvane::memory {

// The extern declaration in the header gives this constant external linkage; without it a
// namespace-scope const would be local to this source.
const std::string_view kSummarySystemPrompt =
    "You are a meticulous note-taker. Produce concise factual summaries \xe2\x80\x94 no filler, no hedging, no "
    "apology. Preserve names, numbers, decisions verbatim.";

core::Result<std::string> summarize_conversation(core::ChatModel& model, const std::vector<core::Message>& messages,
                                                 const std::optional<std::string>& prior_summary,
                                                 const rt::CancelToken& token) {
  if (messages.empty()) return prior_summary.value_or(std::string());
  std::string transcript;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Puts the line break between messages, so the transcript has one "role: text" entry per
    // message and no trailing break.
    if (i) transcript.push_back('\n');
    transcript += core::role_text(messages[i].role);
    transcript += ": ";
    transcript += core::message_text(messages[i]);
  }
  std::string prompt;
  // An empty prior summary counts as none; otherwise the prompt would ask the model to update a
  // blank section.
  if (prior_summary && !prior_summary->empty()) {
    prompt = fmt::format(
        "Previous summary:\n{}\n\nNew conversation turns to incorporate:\n{}\n\nUpdate the summary so it reflects "
        "both the prior summary and the new turns. Stay terse \xe2\x80\x94 preserve facts, decisions, and unresolved "
        "questions. Drop pleasantries.",
        *prior_summary, transcript);
  } else {
    prompt = fmt::format(
        "Conversation transcript:\n{}\n\nDistill into a brief summary that preserves facts, decisions, and "
        "unresolved questions so a future assistant can pick up the thread. Stay terse \xe2\x80\x94 drop pleasantries.",
        transcript);
  }
  std::vector<core::Message> request;
  request.push_back(core::Message::system(std::string(kSummarySystemPrompt)));
  request.push_back(core::Message::user(std::move(prompt)));
  core::ChatOptions options;
  // Zero temperature keeps the summaries as repeatable as the model allows, and the token cap
  // limits the length of each reply, so a summary folded again and again cannot grow without
  // bound.
  options.temperature = 0.0f;
  options.max_tokens = 800;
  auto reply = model.invoke(std::move(request), options, token);
  if (!reply) return core::fail(std::move(reply.error()));
  std::string text = core::message_text(reply->message);
  // Treated as a failure so that a compaction does not replace its earlier summary with nothing.
  if (text.empty()) return core::fail(core::Error::other("summarize_conversation: empty summary"));
  return text;
}

core::Result<bool> summarize_and_compact(BufferMemory& memory, core::ChatModel& model, uint64_t count,
                                         const rt::CancelToken& token) {
  // Also keeps `begin() + count` inside the window. With 6 messages and a count of 4, the first 4
  // are folded and 2 remain.
  if (count == 0 || memory.window.size() < count) return false;
  std::vector<core::Message> folded(std::make_move_iterator(memory.window.begin()),
                                    std::make_move_iterator(memory.window.begin() + std::ptrdiff_t(count)));
  memory.window.erase(memory.window.begin(), memory.window.begin() + std::ptrdiff_t(count));
  std::optional<std::string> prior;
  // The pin's text serves as the prior summary, and the result replaces the pin below.
  if (memory.system) prior = core::message_text(*memory.system);
  auto summary = summarize_conversation(model, folded, prior, token);
  if (!summary) return core::fail(std::move(summary.error()));
  memory.system = core::Message::system(std::move(*summary));
  return true;
}

namespace {

// `n` must not exceed the size of `recent`, which both callers ensure. The running summary is
// replaced only after the model has answered.
core::Result<bool> fold_front(SummaryBufferMemory& memory, std::size_t n, core::ChatModel& model,
                              const rt::CancelToken& token) {
  std::vector<core::Message> folded(std::make_move_iterator(memory.recent.begin()),
                                    std::make_move_iterator(memory.recent.begin() + std::ptrdiff_t(n)));
  memory.recent.erase(memory.recent.begin(), memory.recent.begin() + std::ptrdiff_t(n));
  auto summary = summarize_conversation(model, folded, memory.running_summary, token);
  if (!summary) return core::fail(std::move(summary.error()));
  memory.running_summary = std::move(*summary);
  return true;
}

}  // namespace

core::Result<bool> compact(SummaryBufferMemory& memory, core::ChatModel& model, const rt::CancelToken& token) {
  if (!memory.needs_compact()) return false;
  // One call folds at most one chunk: 10 recent messages with a chunk of 4 leave 6. The minimum
  // covers a chunk larger than the list.
  const std::size_t n = std::min<std::size_t>(memory.recent.size(), memory.summarize_chunk);
  return fold_front(memory, n, model, token);
}

// Ignores the limit that `compact` checks and leaves `recent` empty.
core::Result<bool> compact_all(SummaryBufferMemory& memory, core::ChatModel& model, const rt::CancelToken& token) {
  if (memory.recent.empty()) return false;
  return fold_front(memory, memory.recent.size(), model, token);
}

}  // namespace corvane::memory
