/*
 * Gets vectors for texts from Cohere's embed endpoint. Both public calls go through request(),
 * which builds the body, posts it with the API key and hands the parsed JSON to
 * parse_cohere_embed_reply. They differ in the input type they send and in the helper that takes
 * the result. An error from the exchange or the parser leaves request() as a core::Result.
 */
#include "providers/cohere/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "providers/cohere/chat.hpp"  // trim_trailing_slashes
#include "providers/embed_rows.hpp"
#include "providers/exchange.hpp"
#include "providers/openai/chat_wire.hpp"
#include "providers/query_vector.hpp"

namespace corvane::providers::cohere {

using nlohmann::json;

// "float" is the one embedding type asked for, and parse_cohere_embed_reply reads that member
// alone, so the two have to change together.
json cohere_embed_body(std::string_view model, const std::vector<std::string>& texts, std::string_view input_type) {
  return {{"model", std::string(model)},
          {"texts", texts},
          {"input_type", std::string(input_type)},
          {"embedding_types", json::array({"float"})}};
}

core::Result<std::vector<core::Vector>> parse_cohere_embed_reply(const json& reply) {
  const json* emb = openai::member(reply, "embeddings");
  const json* rows = emb && emb->is_object() ? openai::member(*emb, "float") : nullptr;
  // An "embeddings" member that is a plain array, not an object keyed by type, ends here as well.
  if (!rows || !rows->is_array()) return core::fail(core::Error::provider("cohere embed: missing embeddings.float"));
  std::vector<core::Vector> out;
  out.reserve(rows->size());
  for (const json& row : *rows) {
    if (!row.is_array()) return core::fail(core::Error::provider("cohere embed: row not array"));
    // An empty row still adds an empty vector, so the result has as many vectors as the reply has
    // rows.
    out.push_back(numeric_row(row));
  }
  return out;
}

core::Result<std::shared_ptr<CohereEmbeddings>> CohereEmbeddings::create(CohereEmbeddingsConfig config) {
  // The timeout is read before config is moved into the object below.
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<CohereEmbeddings>(new CohereEmbeddings(std::move(config), std::move(*client)));
}

core::Result<std::vector<core::Vector>> CohereEmbeddings::request(std::vector<std::string> texts,
                                                                  std::string_view input_type,
                                                                  const rt::CancelToken& token) const {
  net::Request req = json_post(trim_trailing_slashes(config_.base_url) + "/v2/embed",
                               cohere_embed_body(config_.model, texts, input_type), config_.api_key);
  req.header("accept", "application/json");
  // The prefix ends in a space because status_error puts the status text straight after it.
  auto reply = send_json(client_, std::move(req), token, "embeddings ");
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_cohere_embed_reply(*reply);
}

core::Result<core::Vector> CohereEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  return only_vector(request({std::string(text)}, config_.input_type_query, token));
}

core::Result<std::vector<core::Vector>> CohereEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                          const rt::CancelToken& token) {
  // No texts means no request: the answer is an empty list.
  if (texts.empty()) return std::vector<core::Vector>{};
  return expect_vectors(
      request(std::vector<std::string>(texts.begin(), texts.end()), config_.input_type_document, token),
      texts.size());
}

}  // namespace corvane::providers::cohere
