/*
 * Supplies the default behaviour of the interfaces: sequential batching, a tool name read from its
 * schema, and an after-model hook that does nothing.
 */
#include "core/interfaces.hpp"

#include <nlohmann/json.hpp>

namespace corvane::core {

Result<std::vector<ChatResponse>> ChatModel::batch(std::vector<std::vector<Message>> inputs,
                                                   const ChatOptions& options, const rt::CancelToken& token) {
  std::vector<ChatResponse> out;
  out.reserve(inputs.size());
  for (auto& messages : inputs) {
    auto r = invoke(std::move(messages), options, token);
    // Responses already collected are discarded, so the caller gets all of them or one error.
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

std::string Tool::name() const { return schema().name; }

void Middleware::after_model(const std::vector<Message>&, const ChatResponse&) const {}

}  // namespace corvane::core
