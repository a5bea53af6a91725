// Conversation summaries by one chat-model call, and the compactions of the memories that use
// them: BufferMemory folds its oldest messages into its pin, SummaryBufferMemory into its running
// summary. A compaction removes its messages before the model is called: callers run it on a copy
// and keep the copy only on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/interfaces.hpp"
#include "memory/memories.hpp"
#include "rt/cancel.hpp"

namespace corvane::memory {

// The note-taker prompt sent as the system message of every summary request.
extern const std::string_view kSummarySystemPrompt;

// The summary of `messages`, extending `prior_summary` when it is given and not empty. An empty
// list returns the prior summary (or "") without calling the model. The model's errors pass
// unchanged; a reply without text is Other "summarize_conversation: empty summary".
core::Result<std::string> summarize_conversation(core::ChatModel& model, const std::vector<core::Message>& messages,
                                                 const std::optional<std::string>& prior_summary,
                                                 const rt::CancelToken& token = {});

// false (and no model call) when `count` is 0 or the window holds fewer than `count` messages.
core::Result<bool> summarize_and_compact(BufferMemory& memory, core::ChatModel& model, uint64_t count,
                                         const rt::CancelToken& token = {});
// false (and no model call) unless recent_len > max_recent_messages.
core::Result<bool> compact(SummaryBufferMemory& memory, core::ChatModel& model, const rt::CancelToken& token = {});
// false (and no model call) when nothing is recent.
core::Result<bool> compact_all(SummaryBufferMemory& memory, core::ChatModel& model, const rt::CancelToken& token = {});

}  // namespace corvane::memory
