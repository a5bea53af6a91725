/*
 * Builds the JSON body of an embeddings request and turns the reply into rows of floats. Reading
 * takes two passes: each item's "embedding" is checked first, then the rows are copied out in the
 * order that item_order gives.
 */
#include "providers/openai/embeddings_wire.hpp"

#include <nlohmann/json.hpp>

#include "providers/embed_rows.hpp"
#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::openai {

using nlohmann::json;

json embeddings_request_body(std::string_view model, const std::vector<std::string>& texts,
                             std::optional<uint64_t> dimensions) {
  json body = json::object();
  body["model"] = std::string(model);
  body["input"] = texts;
  // Without an override the key is left out, not sent as null.
  if (dimensions) body["dimensions"] = *dimensions;
  return body;
}

core::Result<std::vector<std::vector<float>>> parse_embeddings_reply(const json& reply) {
  const json* data = member(reply, "data");
  if (!data || !data->is_array()) return core::fail(core::Error::provider("embeddings: missing `data`"));
  // The last loop dereferences member() unchecked and relies on this pass.
  for (const json& el : *data) {
    const json* emb = member(el, "embedding");
    if (!emb || !emb->is_array()) return core::fail(core::Error::provider("embeddings: missing `embedding`"));
  }
  auto order = item_order(*data, "embeddings");
  if (!order) return core::fail(std::move(order.error()));
  std::vector<std::vector<float>> out;
  out.reserve(data->size());
  for (std::size_t at : *order) out.push_back(numeric_row(*member((*data)[at], "embedding")));
  return out;
}

}  // namespace corvane::providers::openai
