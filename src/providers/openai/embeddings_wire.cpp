#include "providers/openai/embeddings_wire.hpp"

#include <nlohmann/json.hpp>

#include "providers/openai/chat_wire.hpp"

namespace corvane::providers::openai {

using nlohmann::json;

json embeddings_request_body(std::string_view model, const std::vector<std::string>& texts,
                             std::optional<uint64_t> dimensions) {
  json body = json::object();
  body["model"] = std::string(model);
  body["input"] = texts;
  if (dimensions) body["dimensions"] = *dimensions;
  return body;
}

core::Result<std::vector<std::vector<float>>> parse_embeddings_reply(const json& reply) {
  const json* data = member(reply, "data");
  if (!data || !data->is_array()) return core::fail(core::Error::provider("embeddings: missing `data`"));
  std::vector<std::vector<float>> out;
  out.reserve(data->size());
  for (const json& el : *data) {
    const json* emb = member(el, "embedding");
    if (!emb || !emb->is_array()) return core::fail(core::Error::provider("embeddings: missing `embedding`"));
    std::vector<float> v;
    v.reserve(emb->size());
    for (const json& x : *emb) {
      if (x.is_number()) v.push_back(static_cast<float>(x.get<double>()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace corvane::providers::openai
