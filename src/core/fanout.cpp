/*
 * Runs many model, embedding or tool calls as tasks and returns their answers in input order. Each
 * function sizes a semaphore, spawns gated tasks into a set tied to the caller's token, and joins
 * them in completion order, using the task index to find the right slot. Batch and tool calls
 * share one collector that keeps a failure in its own slot, while embedding stops at its first
 * failure. Tool dispatch first looks for work it can finish on the calling thread.
 */
#include "core/fanout.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/tool_answer_now.hpp"
#include "core/wait_error.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace corvane::core {

namespace {

// Permits: max(requested, 1), and never more than there are items to run.
rt::Semaphore make_gate(std::size_t max_concurrency, std::size_t items) {
  // 8 requested for 3 items gives 3 permits, and 0 requested gives 1. The inner max keeps the
  // upper bound at 1 or more, as std::clamp needs a range that is not inverted.
  return rt::Semaphore(std::clamp<std::size_t>(max_concurrency, 1, std::max<std::size_t>(items, 1)));
}

// Why a task gave no answer. Tasks are only cancelled through the caller's
// token, so such a task reports what the caller asked for.
Error join_failure(const rt::JoinError& e, std::string_view join_context, const rt::CancelToken& token) {
  // Both conditions are needed: a task reported as cancelled while the caller's token is still
  // live falls through to the general text.
  if (e.kind == rt::JoinError::Kind::cancelled && token.cancelled()) return wait_error(token.status(), join_context);
  return Error::other(fmt::format("{}: {}", join_context, e.text));
}

// Takes every task's answer into its own slot, in completion order. A task that
// failed to complete leaves "<join_context>: <why>" in its slot. If the wait
// itself ends (the caller's token), the remaining tasks are cancelled and their
// slots say so.
template <class T>
std::vector<Result<T>> gather(rt::TaskSet<Result<T>>& set, std::size_t n, std::string_view join_context,
                              std::string_view lost, const rt::CancelToken& token) {
  // Empty optionals mark tasks that have not answered yet, which a plain Result could not express.
  std::vector<std::optional<Result<T>>> slots(n);
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      // Closed is the normal end of the loop; any other join error means the wait itself was cut
      // short.
      if (done.error() == rt::Status::closed) break;
      set.cancel_all();
      for (auto& slot : slots) {
        // Only empty slots are filled, so answers that arrived before the cancellation are kept.
        if (!slot) slot.emplace(fail(wait_error(done.error(), join_context)));
      }
      break;
    }
    auto& slot = slots[done->index];
    // Two layers of failure meet here: the outer result says whether the task completed, the inner
    // one is the call's own answer. An error from the model or tool is therefore stored as an
    // ordinary answer.
    if (done->result) {
      slot.emplace(std::move(*done->result));
    } else {
      slot.emplace(fail(join_failure(done->result.error(), join_context, token)));
    }
  }
  std::vector<Result<T>> out;
  out.reserve(n);
  for (auto& slot : slots) {
    if (slot) {
      out.push_back(std::move(*slot));
    } else {
      out.push_back(fail(Error::other(std::string(lost))));
    }
  }
  return out;
}

}  // namespace

std::vector<Result<ChatResponse>> batch_concurrent(ChatModelPtr model, std::vector<std::vector<Message>> inputs,
                                                   const ChatOptions& options, std::size_t max_concurrency,
                                                   const rt::CancelToken& token) {
  if (inputs.empty()) return {};
  const rt::Semaphore gate = make_gate(max_concurrency, inputs.size());
  rt::TaskSet<Result<ChatResponse>> set(token);
  for (auto& messages : inputs) {
    // Each task owns its messages and its copies of the model pointer and options, so it does not
    // depend on the caller's arguments staying alive.
    set.spawn_gated(gate, [model, options, messages = std::move(messages)](const rt::CancelToken& t) mutable {
      return model->invoke(std::move(messages), options, t);
    });
  }
  return gather(set, inputs.size(), "batch task join", "batch task lost", token);
}

Result<std::vector<Vector>> embed_documents_concurrent(EmbeddingsPtr embedder, std::span<const std::string> texts,
                                                       std::size_t chunk_size, std::size_t max_concurrency,
                                                       const rt::CancelToken& token) {
  if (texts.empty()) return std::vector<Vector>{};
  const std::size_t chunk_len = chunk_size == 0 ? texts.size() : chunk_size;
  // Rounds up: 10 texts in chunks of 4 give (10 + 3) / 4 = 3 chunks, of 4, 4 and 2 texts.
  const std::size_t chunks = (texts.size() + chunk_len - 1) / chunk_len;
  const rt::Semaphore gate = make_gate(max_concurrency, chunks);
  rt::TaskSet<Result<std::vector<Vector>>> set(token);
  std::vector<std::size_t> expected;
  expected.reserve(chunks);
  for (std::size_t start = 0; start < texts.size(); start += chunk_len) {
    const std::size_t len = std::min(chunk_len, texts.size() - start);
    // Remembered per chunk, because the answers are later checked one by one against the texts
    // they were asked for.
    expected.push_back(len);
    // The span only borrows the texts, so the task gets its own copy.
    std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                  texts.begin() + static_cast<std::ptrdiff_t>(start + len));
    set.spawn_gated(gate, [embedder, part = std::move(part)](const rt::CancelToken& t) {
      return embedder->embed_documents(part, t);
    });
  }

  std::vector<std::optional<std::vector<Vector>>> slots(chunks);
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      if (done.error() == rt::Status::closed) break;
      return fail(wait_error(done.error(), "embed task join"));  // dropping `set` cancels the rest
    }
    if (!done->result) return fail(join_failure(done->result.error(), "embed task join", token));
    // Unlike the batch collector, an error from the embedder ends the whole call here, and leaving
    // the function drops the set with the chunks still running.
    if (!*done->result) return fail(std::move(done->result->error()));
    slots[done->index].emplace(std::move(**done->result));
  }

  std::size_t total = 0;
  bool misaligned = false;
  for (std::size_t k = 0; k < chunks; ++k) {
    if (!slots[k]) return fail(Error::other("embed chunk lost"));
    total += slots[k]->size();
    // The total alone is not enough: two chunks of 4 that answer 5 and 3 vectors still add up to
    // 8, yet the fifth vector would land on the wrong text.
    misaligned |= slots[k]->size() != expected[k];
  }
  if (misaligned || total != texts.size()) {
    return fail(Error::other(
        fmt::format("embed_documents_concurrent: expected {} embeddings, got {}", texts.size(), total)));
  }
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (auto& slot : slots) {
    for (auto& v : *slot) out.push_back(std::move(v));
  }
  return out;
}

std::vector<Result<nlohmann::json>> dispatch_tool_calls(ToolMap tools, std::vector<ToolCallRequest> calls,
                                                        std::size_t max_concurrency, const rt::CancelToken& token) {
  if (calls.empty()) return {};
  if (calls.size() == 1) {
    // A lone call runs on the calling thread: the same answer without a task hand-off and wake-up.
    std::vector<Result<nlohmann::json>> out;
    ToolCallRequest& call = calls.front();
    // An ended token is reported before the tool is looked up, so even an unknown name gives the
    // cancellation error.
    if (token.cancelled()) {
      out.push_back(fail(wait_error(token.status(), "tool task join")));
      return out;
    }
    auto it = tools.find(call.name);
    if (it == tools.end() || !it->second) {
      out.push_back(fail(Error::other(fmt::format("unknown tool `{}`", call.name))));
      return out;
    }
    // No task stands between the tool and the caller here, so exceptions have to be turned into an
    // error result on the spot.
    try {
      out.push_back(it->second->call(call.arguments.take(), token));
    } catch (const std::exception& e) {
      out.push_back(fail(Error::other(fmt::format("tool task join: task panicked: {}", e.what()))));
    } catch (...) {
      out.push_back(fail(Error::other("tool task join: task panicked: unknown exception")));
    }
    return out;
  }
  // Calls a tool can answer at once (cache hits) take their slot here; the others run as tasks.
  // An answer that throws leaves its call to a task, which reports the failure as before.
  std::vector<std::optional<Result<nlohmann::json>>> ready(calls.size());
  std::vector<std::size_t> spawned;  // call index of each task, in task order
  spawned.reserve(calls.size());
  const Tool* last_tool = nullptr;
  AnswersNow* last_answers = nullptr;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Once the token has ended, no more calls are answered here; the rest go to the task path,
    // which reports the cancellation.
    if (!token.cancelled()) {
      auto it = tools.find(calls[i].name);
      if (it != tools.end() && it->second) {
        // Remembers the last cast, so a run of calls to the same tool pays for one dynamic_cast.
        if (it->second.get() != last_tool) {
          last_tool = it->second.get();
          last_answers = dynamic_cast<AnswersNow*>(it->second.get());
        }
        if (last_answers) {
          try {
            // The arguments are only read here, since a call without an immediate answer still
            // needs them for its task.
            if (auto answer = last_answers->answer_now(calls[i].arguments.get())) {
              ready[i].emplace(std::move(*answer));
              continue;
            }
          } catch (...) {
          }
        }
      }
    }
    // Reached by calls with no immediate answer, including unknown tools, whose error is produced
    // inside the task.
    spawned.push_back(i);
  }
  if (spawned.empty()) {
    std::vector<Result<nlohmann::json>> out;
    out.reserve(calls.size());
    for (auto& r : ready) out.push_back(std::move(*r));
    return out;
  }

  // Moved only after the loop above has finished searching the table; from here the tasks share
  // one read-only copy.
  auto shared_tools = std::make_shared<const ToolMap>(std::move(tools));
  const rt::Semaphore gate = make_gate(max_concurrency, spawned.size());
  rt::TaskSet<Result<nlohmann::json>> set(token);
  for (std::size_t i : spawned) {
    auto& call = calls[i];
    set.spawn_gated(gate, [shared_tools, name = std::move(call.name),
                           args = std::move(call.arguments)](const rt::CancelToken& t) mutable -> Result<nlohmann::json> {
      auto it = shared_tools->find(name);
      if (it == shared_tools->end() || !it->second) return fail(Error::other(fmt::format("unknown tool `{}`", name)));
      return it->second->call(args.take(), t);
    });
  }
  auto ran = gather(set, spawned.size(), "tool task join", "tool slot lost", token);
  if (spawned.size() == calls.size()) return ran;
  // Maps task order back to call order: if calls 1 and 3 of 0 to 3 were answered at once, spawned
  // is {0, 2} and ran[1] goes to ready[2].
  for (std::size_t k = 0; k < spawned.size(); ++k) ready[spawned[k]].emplace(std::move(ran[k]));
  std::vector<Result<nlohmann::json>> out;
  out.reserve(calls.size());
  // Every slot is full by now, as each call was either answered in the loop or listed in spawned.
  for (auto& r : ready) out.push_back(std::move(*r));
  return out;
}

}  // namespace corvane::core
