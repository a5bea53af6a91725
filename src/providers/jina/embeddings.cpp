/*
 * Embeds texts over HTTP with one JSON request per call. Queries and documents share the same
 * request path and differ in the configured task put into the body. The client is made once at
 * creation and used for each later request, and failures come back to the caller as a Result.
 */
#include "providers/jina/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "providers/data_embeddings.hpp"
#include "providers/exchange.hpp"
#include "providers/query_vector.hpp"

namespace corvane::providers::jina {

// The two optional fields are left out when unset, not sent as null. A single text still goes out
// as a list: "hello" gives "input": ["hello"].
nlohmann::json jina_embed_body(std::string_view model, const std::vector<std::string>& texts,
                               const std::optional<std::string>& task, std::optional<std::uint64_t> output_dimensions) {
  nlohmann::json body = {{"model", std::string(model)}, {"input", texts}};
  if (task) body["task"] = *task;
  if (output_dimensions) body["dimensions"] = *output_dimensions;
  return body;
}

core::Result<std::shared_ptr<JinaEmbeddings>> JinaEmbeddings::create(JinaEmbeddingsConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<JinaEmbeddings>(new JinaEmbeddings(std::move(config), std::move(*client)));
}

core::Result<std::vector<core::Vector>> JinaEmbeddings::request(std::vector<std::string> texts,
                                                                const std::optional<std::string>& task,
                                                                const rt::CancelToken& token) const {
  const std::size_t n = texts.size();
  return data_embed_request(client_, config_.base_url, config_.api_key,
                            jina_embed_body(config_.model, texts, task, config_.output_dimensions), "jina",
                            config_.model, n, token);
}

core::Result<core::Vector> JinaEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  return only_vector(request({std::string(text)}, config_.task_query, token));
}

core::Result<std::vector<core::Vector>> JinaEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                        const rt::CancelToken& token) {
  // No texts means an empty result, without an HTTP request.
  if (texts.empty()) return std::vector<core::Vector>{};
  // The span only views the caller's strings, so they are copied into the vector that request()
  // takes.
  return expect_vectors(
      request(std::vector<std::string>(texts.begin(), texts.end()), config_.task_document, token),
      texts.size());
}

}  // namespace corvane::providers::jina
