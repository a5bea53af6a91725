/*
 * Turns texts into vectors with one POST per call. Both public calls hand their texts to
 * request(), which builds the body, sends it and reads the reply, and then check the number of
 * rows against the number of texts. A failure at any step comes back as an error result.
 */
#include "providers/openai/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "providers/exchange.hpp"
#include "providers/openai/embeddings_wire.hpp"
#include "providers/query_vector.hpp"

namespace corvane::providers::openai {

core::Result<std::shared_ptr<OpenAIEmbeddings>> OpenAIEmbeddings::create(OpenAIEmbeddingsConfig config) {
  // Built ahead of the object because the constructor has no way to return an error.
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<OpenAIEmbeddings>(new OpenAIEmbeddings(std::move(config), std::move(*client)));
}

core::Result<std::vector<core::Vector>> OpenAIEmbeddings::request(std::vector<std::string> texts,
                                                                  const rt::CancelToken& token) {
  nlohmann::json body = embeddings_request_body(config_.model, texts, config_.override_dimensions);
  // The two parts are simply joined, so a base_url ending in "/v1/" would give "/v1//embeddings".
  auto reply = send_json(client_, json_post(config_.base_url + "/embeddings", body, config_.api_key), token, "embeddings ");
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_embeddings_reply(*reply);
}

core::Result<core::Vector> OpenAIEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  return only_vector(request({std::string(text)}, token));
}

core::Result<std::vector<core::Vector>> OpenAIEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                          const rt::CancelToken& token) {
  if (texts.empty()) return std::vector<core::Vector>{};
  // Three texts answered with two rows fail as "expected 3 vectors, got 2".
  return expect_vectors(
      request(std::vector<std::string>(texts.begin(), texts.end()), token),
      texts.size());
}

}  // namespace corvane::providers::openai
