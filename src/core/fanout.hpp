// Concurrent fan-out over many items: batch chat, chunked embedding and tool-call
// dispatch. Each item gets a task on the current runtime (else the shared one),
// gated by a fair semaphore of max(max_concurrency, 1) permits so that at most
// that many model, embedding or tool calls are in progress; tasks waiting for a
// permit hold no thread. Results come back in input order.
//
// The caller's token is the parent of every task's token: cancelling it stops
// the work in flight and makes the call return at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/interfaces.hpp"
#include "core/keyed_hash.hpp"

namespace corvane::core {

// One result per input, same order: the model's response or its error. A task
// that fails to complete leaves "batch task join: <why>" in its own slot; the
// other inputs go on. When `token` ends first, unfinished slots hold
// Cancelled (Timeout at a deadline).
std::vector<Result<ChatResponse>> batch_concurrent(ChatModelPtr model, std::vector<std::vector<Message>> inputs,
                                                   const ChatOptions& options, std::size_t max_concurrency,
                                                   const rt::CancelToken& token = {});

// Splits `texts` into chunks of `chunk_size` (0: one chunk of all), embeds each
// chunk with one `embed_documents` call and returns the vectors in text order.
// The first failure (in completion order) fails the whole call and cancels the
// other chunks. A chunk that answers with a vector count other than its text
// count fails the call with "embed_documents_concurrent: expected {texts}
// embeddings, got {vectors}" (totals over all chunks), so no vector is ever
// paired with the wrong text.
Result<std::vector<Vector>> embed_documents_concurrent(EmbeddingsPtr embedder, std::span<const std::string> texts,
                                                       std::size_t chunk_size, std::size_t max_concurrency,
                                                       const rt::CancelToken& token = {});

// Tools by name. The names may be an MCP server's listing, so they hash with the process's key;
// the table is only searched, never walked.
using ToolMap = KeyedMap<std::string, ToolPtr>;

struct ToolCallRequest {
  std::string name;
  JsonValue arguments;
};

// One result per call, same order: the tool's value or error. Names are matched
// exactly; a missing tool gives the Other error "unknown tool `{}`" (after
// waiting for a permit like any call). A task that fails to complete leaves
// "tool task join: <why>" in its own slot. A call its tool answers at once
// (AnswersNow, e.g. a cache hit) takes its slot on the calling thread, without a
// task or a permit.
std::vector<Result<nlohmann::json>> dispatch_tool_calls(ToolMap tools, std::vector<ToolCallRequest> calls,
                                                        std::size_t max_concurrency,
                                                        const rt::CancelToken& token = {});

}  // namespace corvane::core
